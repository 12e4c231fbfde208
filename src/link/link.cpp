/*
 * Carries the worker's HTTP exchanges with the site: pairing, the allow list, unlinking, and the
 * transfer of files. Begin obtains a device code, Wait polls with it until a token is granted, and
 * the other calls present that token. JSON posts go through postStatus, which hands back the
 * answer's body even when the status is an error, and change and Wait depend on that. Records are
 * decoded leniently, so the functions check the fields they cannot do without.
 */
#include "link/link.hpp"

#include "net/http.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::link {

using support::fail;
using support::format;
using support::Json;
using support::trimSlashes;

namespace {
// An empty token sends no header at all, which is how the pairing calls go out before a token
// exists.
void bearer(net::Request& r, const std::string& token) {
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
}
// A value of the wrong type is swallowed and gives an empty string, so callers can compare the
// result without handling exceptions.
std::string str(const Json& j, const char* key) {
  std::string s;
  try {
    support::read(j, key, s);
  } catch (const support::JsonTypeError&) {
  }
  return s;
}
// The answer to an upload.
struct Stored {
  // Zero stands for no id: readStored takes it as a refusal, even with status 200.
  std::int64_t id = 0;
  std::string error;
  using Self = Stored;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(error)};
};
}  // namespace

Json toJson(const AllowList& l) { return support::encodeRecord(l); }

// The site's code is kept apart from the message, and the Refused kind lets allowRefusal tell a
// refusal by the site from a network or HTTP failure.
Error AllowError(const std::string& code) {
  return Error{"liste refusée : " + code, code, support::ErrorKind::Refused};
}

std::optional<std::string> allowRefusal(const Error& e) {
  if (e.kind != support::ErrorKind::Refused) return std::nullopt;
  return e.code;
}

// Keeps the security of the address: https becomes wss and http becomes ws. The second search
// cannot match the result of the first, and slashes are trimmed so that the path is not doubled.
std::string HubURL(const std::string& serverURL) {
  std::string s = trimSlashes(serverURL);
  if (auto p = s.find("https://"); p != std::string::npos) s.replace(p, 8, "wss://");
  if (auto p = s.find("http://"); p != std::string::npos) s.replace(p, 7, "ws://");
  return s + "/hub/worker";
}

namespace {
// post, also giving the status of the answer (0 when there was none).
Result<> postStatus(const Token& tok, const std::string& address, const std::string& token, const Json& body,
                    Json* answer, long* status) {
  auto req = net::jsonPost(address, body);
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = 4u << 20;
  bearer(req, token);
  auto r = net::KeptClient(kJSONTimeout).Do(tok, req);
  if (status) *status = r ? r->status : 0;
  if (!r) return std::unexpected(r.error());
  // Filled before the status is judged, so that a caller can read the error code in a refused
  // answer. A body that is not JSON leaves the caller's value as it was.
  if (answer) {
    auto j = support::parseJson(r->body);
    if (j) *answer = std::move(*j);
  }
  if (r->status >= 300) return fail(format("HTTP %ld", r->status), "http");
  return {};
}
}  // namespace

Result<> post(const Token& tok, const std::string& address, const std::string& token, const Json& body, Json* answer) {
  return postStatus(tok, address, token, body, answer, nullptr);
}

Result<Start> Begin(const Token& tok, const std::string& serverURL, const std::string& name, const std::string& os,
                    const std::string& version) {
  Json body = Json::object();
  body["name"] = name;
  body["os"] = os;
  body["version"] = version;
  Json ans;
  if (auto r = post(tok, trimSlashes(serverURL) + "/api/worker/pair/start", "", body, &ans); !r)
    return std::unexpected(r.error());
  return readStart(ans);
}

// Without both codes the pairing cannot go on, so their absence is an error. An interval under 2
// becomes 5, while 2 is kept; a zero would make Wait poll without a pause.
Result<Start> readStart(const Json& answer) {
  Start s;
  support::decodeRecordLenient(answer, s);
  if (s.device_code.empty() || s.user_code.empty()) return fail("réponse incomplète du site");
  if (s.interval < 2) s.interval = 5;
  return s;
}

AllowList readAllowList(const Json& answer) {
  AllowList l;
  support::decodeRecordLenient(answer, l);
  return l;
}

// Waits before each request, the first included. A sleeper returns true when the delay has passed,
// the opposite of tok.waitFor, hence the negation. There is no deadline of its own: it ends on
// approval, on expiry or with the token.
Result<PairResult> Wait(const Token& tok, const std::string& serverURL, const Start& start, const PollSleeper& sleep) {
  const std::string url = trimSlashes(serverURL) + "/api/worker/pair/poll";
  for (;;) {
    bool ok = sleep ? sleep(tok, std::chrono::seconds(start.interval))
                    : !tok.waitFor(std::chrono::seconds(start.interval));
    if (!ok || tok.cancelled()) return std::unexpected(tok.err());
    Json body = Json::object();
    body["device_code"] = start.device_code;
    Json ans;
    long status = 0;
    auto r = postStatus(tok, url, "", body, &ans, &status);
    // Tested before the answer is looked at, so a cancellation wins over whatever the request
    // brought back.
    if (tok.cancelled()) return std::unexpected(tok.err());
    // Does not look at r first, because a 410 has already made it an error. Other failures, such
    // as a dropped connection, fall through and are tried again after the next pause.
    if (status == 410 || str(ans, "status") == "expired") return fail("code expiré", "expired");
    // An approval without a token does not count, and polling goes on.
    if (r && str(ans, "status") == "approved" && !str(ans, "token").empty()) {
      PairResult p;
      support::decodeRecordLenient(ans, p);
      return p;
    }
  }
}

Result<AllowList> Allowed(const Token& tok, const std::string& serverURL, const std::string& token) {
  net::Request req;
  req.url = trimSlashes(serverURL) + "/api/worker/allow";
  req.headers.emplace_back("Accept", "application/json");
  bearer(req, token);
  req.maxBody = 4u << 20;
  auto r = net::KeptClient(kJSONTimeout).Do(tok, req);
  if (!r) return std::unexpected(r.error());
  // Stricter than postStatus: only 200 is accepted, and a body that is not JSON is an error, so a
  // bad answer cannot pass for an empty list.
  if (r->status != 200) return fail(format("HTTP %ld", r->status), "http");
  auto j = support::parseJson(r->body);
  if (!j) return std::unexpected(j.error());
  return readAllowList(*j);
}

namespace {
// The list is read from the answer whatever the outcome, so a refusal can still come with the list
// as the site sees it. After a failed request it holds nothing from the site, so the error must be
// checked first.
std::pair<AllowList, std::optional<Error>> change(const Token& tok, const std::string& serverURL,
                                                  const std::string& token, const Json& body) {
  Json ans;
  long status = 0;
  auto r = postStatus(tok, trimSlashes(serverURL) + "/api/worker/allow", token, body, &ans, &status);
  AllowList l = readAllowList(ans);
  std::string code = str(ans, "error");
  // Must come before the test of r, which would otherwise report the same answer as a plain "HTTP
  // 422". A 422 without a code does end up there.
  if (status == 422 && !code.empty()) return {l, AllowError(code)};
  if (!r) return {l, r.error()};
  return {l, std::nullopt};
}
}  // namespace

std::pair<AllowList, std::optional<Error>> AllowAdd(const Token& tok, const std::string& serverURL,
                                                    const std::string& token, const std::string& entry) {
  Json body = Json::object();
  body["action"] = "add";
  body["entry"] = entry;
  return change(tok, serverURL, token, body);
}

// Removal goes by the entry's id, whereas AllowAdd sends its text.
std::pair<AllowList, std::optional<Error>> AllowRemove(const Token& tok, const std::string& serverURL,
                                                       const std::string& token, std::int64_t id) {
  Json body = Json::object();
  body["action"] = "remove";
  body["id"] = id;
  return change(tok, serverURL, token, body);
}

Result<> Unlink(const Token& tok, const std::string& serverURL, const std::string& token) {
  return post(tok, trimSlashes(serverURL) + "/api/worker/unlink", token, Json::object(), nullptr);
}

Result<std::int64_t> Upload(const Token& tok, const std::string& serverURL, const std::string& token,
                            std::int64_t jobID, const std::string& contentType, const std::string& data,
                            const std::string& thumb, const std::string& thumbType,
                            const std::map<std::string, std::string>& meta) {
  net::Request req;
  req.method = "POST";
  req.url = format("%s/api/worker/jobs/%lld/files", trimSlashes(serverURL).c_str(), static_cast<long long>(jobID));
  req.headers.emplace_back("Accept", "application/json");
  bearer(req, token);
  // Only the beginning of the answer is read: a longer one is judged on what it holds.
  req.maxBody = 65536;
  req.truncate = true;
  req.multipart.push_back(net::Part{"file", data, std::string("resultat"), contentType});
  // The thumbnail part is left out when there is none, rather than sent empty.
  if (!thumb.empty()) req.multipart.push_back(net::Part{"thumb", thumb, std::string("vignette"), thumbType});
  // Having no file name makes this an ordinary form field, unlike the two parts before it.
  req.multipart.push_back(net::Part{"meta", support::dumpJson(support::sortedMap(meta)), std::nullopt, ""});
  auto r = net::KeptClient(kFileTimeout).Do(tok, req);
  if (!r) return std::unexpected(r.error());
  return readStored(r->status, r->body);
}

// Success needs both status 200 and an id. A body that does not parse, for instance one cut at the
// limit set in Upload, leaves the id at 0 and is reported as a refusal with an empty reason.
Result<std::int64_t> readStored(long status, std::string_view body) {
  Stored answer;
  if (auto j = support::parseJson(body)) support::decodeRecordLenient(*j, answer);
  if (status == 200 && answer.id != 0) return answer.id;
  return fail(format("envoi au site refusé : HTTP %ld %s", status, answer.error.c_str()));
}

// The address is used as given, not joined to a server address. The caller sets the size limit,
// and going over it is reworded here while keeping the "toolarge" code.
Result<std::string> Download(const Token& tok, const std::string& address, const std::string& token,
                             std::size_t largest) {
  net::Request req;
  req.url = address;
  bearer(req, token);
  req.maxBody = largest;
  auto r = net::KeptClient(kFileTimeout).Do(tok, req);
  if (!r) {
    if (r.error().code == "toolarge") return fail("fichier d'entrée trop lourd", "toolarge");
    return std::unexpected(r.error());
  }
  if (r->status != 200) return fail(format("HTTP %ld", r->status), "http");
  // Moved out, so that a large file is not copied on its way to the caller.
  return std::move(r->body);
}

}  // namespace brisvane::link
