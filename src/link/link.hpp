#pragma once
// Plain HTTP exchanges with the site: device-code pairing, unlink, the owner's allow list,
// result uploads and input downloads, and the hub's WebSocket address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/names.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::link {

using support::Error;
using support::Result;
using support::Token;

struct Start {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int expires_in = 0;
  int interval = 0;
  using Self = Start;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(device_code), BRISVANE_FIELD(user_code), BRISVANE_FIELD(verification_uri),
      BRISVANE_FIELD(verification_uri_complete), BRISVANE_FIELD(expires_in), BRISVANE_FIELD(interval)};
};

struct PairResult {
  std::string token;
  std::int64_t worker_id = 0;
  std::string owner;
  std::string hub_url;
  using Self = PairResult;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(token), BRISVANE_FIELD(worker_id), BRISVANE_FIELD(owner), BRISVANE_FIELD(hub_url)};
};

struct AllowEntry {
  std::int64_t id = 0;
  std::string kind;   // "pseudo" or "email"
  std::string label;
  bool operator==(const AllowEntry&) const = default;
  using Self = AllowEntry;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(kind), BRISVANE_FIELD(label)};
};

struct AllowList {
  std::vector<AllowEntry> entries;
  int max = 0;
  bool operator==(const AllowList&) const = default;
  using Self = AllowList;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(entries), BRISVANE_FIELD(max)};
};
support::Json toJson(const AllowList& l);

// The site's answers are read leniently: a member of the wrong type is skipped.

// A refusal of an allow-list change: an error of kind Refused whose code is the site's.
Error AllowError(const std::string& code);
// The site's refusal code when e is an AllowError.
std::optional<std::string> allowRefusal(const Error& e);

// HTTP clients: 15 s for JSON calls, 120 s for file transfers.
inline constexpr std::chrono::seconds kJSONTimeout{15};
inline constexpr std::chrono::seconds kFileTimeout{120};

std::string HubURL(const std::string& serverURL);

// POSTs body as JSON (bearer when token is not empty); decodes the answer into *answer
// whatever the status (decoding errors ignored); a status of 300 or more gives "HTTP %d".
Result<> post(const Token& tok, const std::string& address, const std::string& token, const support::Json& body,
              support::Json* answer);

Result<Start> Begin(const Token& tok, const std::string& serverURL, const std::string& name, const std::string& os,
                    const std::string& version);

// Waits between polls; tests replace it. Returns false when tok ended during the wait.
using PollSleeper = std::function<bool(const Token&, std::chrono::seconds)>;
Result<PairResult> Wait(const Token& tok, const std::string& serverURL, const Start& start,
                        const PollSleeper& sleep = {});

Result<AllowList> Allowed(const Token& tok, const std::string& serverURL, const std::string& token);
// Give the list as the site answered it, and the error (an AllowError for a refusal).
std::pair<AllowList, std::optional<Error>> AllowAdd(const Token& tok, const std::string& serverURL,
                                                    const std::string& token, const std::string& entry);
std::pair<AllowList, std::optional<Error>> AllowRemove(const Token& tok, const std::string& serverURL,
                                                       const std::string& token, std::int64_t id);
// Tells the site to forget this worker.
Result<> Unlink(const Token& tok, const std::string& serverURL, const std::string& token);

Result<std::int64_t> Upload(const Token& tok, const std::string& serverURL, const std::string& token,
                            std::int64_t jobID, const std::string& contentType, const std::string& data,
                            const std::string& thumb, const std::string& thumbType,
                            const std::map<std::string, std::string>& meta);

// The reading of the site's answers, apart from the requests. None throws.
// Pairing start: incomplete without device_code or user_code; an interval below 2 is 5.
Result<Start> readStart(const support::Json& answer);
AllowList readAllowList(const support::Json& answer);
// Upload: the stored file's id for status 200 with a non-zero id, else the refusal.
Result<std::int64_t> readStored(long status, std::string_view body);

Result<std::string> Download(const Token& tok, const std::string& address, const std::string& token,
                             std::size_t largest);

}  // namespace brisvane::link
