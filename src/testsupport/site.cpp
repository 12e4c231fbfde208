#include "testsupport/site.hpp"

#include "support/json.hpp"
#include "testsupport/locked.hpp"

namespace brisvane::testsupport {

using support::Json;

std::vector<UploadPart> parseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<UploadPart> parts;
  auto b = contentType.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = contentType.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    auto next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    UploadPart p;
    p.data = body.substr(headEnd + 4, next - headEnd - 4);
    auto field = [&](const std::string& key) -> std::optional<std::string> {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    p.name = field("name").value_or("");
    p.filename = field("filename");
    auto ct = head.find("Content-Type: ");
    if (ct != std::string::npos) p.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    parts.push_back(std::move(p));
    pos = next + 2;
  }
  return parts;
}

namespace {
HttpReply unauthorized() { return HttpReply::json(R"({"error":"unauthorized"})", 401); }
}  // namespace

FakeSite::FakeSite() {
  server.route("POST", "/api/worker/pair/start", [this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    Json j = Json::object();
    j["device_code"] = deviceCode;
    j["user_code"] = userCode;
    j["verification_uri"] = url() + "/lier";
    j["verification_uri_complete"] = url() + "/lier?code=" + userCode;
    j["expires_in"] = expiresIn;
    j["interval"] = interval;
    return HttpReply::json(support::dumpJson(j));
  });
  server.route("POST", "/api/worker/pair/poll", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    auto body = support::parseJson(r.body);
    if (!body || (*body)["device_code"] != deviceCode) return HttpReply::json(R"({"error":"unknown"})", 400);
    if (pollStatus_ == "410") return HttpReply::json(R"({"status":"expired"})", 410);
    Json j = Json::object();
    j["status"] = pollStatus_;
    if (pollStatus_ == "approved") {
      j["token"] = approvedToken;
      j["worker_id"] = approvedWorkerID;
      j["owner"] = approvedOwner;
      j["hub_url"] = "wss://elsewhere.example/hub";
    }
    return HttpReply::json(support::dumpJson(j));
  });
  server.route("POST", "/api/worker/unlink", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && r.header("authorization") != "Bearer " + token_) return unauthorized();
    ++unlinks_;
    return HttpReply::json("{}");
  });
  server.route("GET", "/api/worker/allow", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && r.header("authorization") != "Bearer " + token_) return unauthorized();
    return allowAnswer(allowStatus_, "");
  });
  server.route("POST", "/api/worker/allow", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && r.header("authorization") != "Bearer " + token_) return unauthorized();
    auto body = support::parseJson(r.body);
    if (!body || !body->is_object()) return allowAnswer(422, "action");
    std::string action = body->value("action", "");
    if (action == "add") {
      std::string entry = body->value("entry", "");
      if (auto it = refuse_.find(entry); it != refuse_.end()) return allowAnswer(422, it->second);
      std::string kind = entry.find('@') != std::string::npos ? "email" : "pseudo";
      allow_.emplace_back(nextAllowID_++, kind, entry);
      return allowAnswer(200, "");
    }
    if (action == "remove") {
      std::int64_t id = body->value("id", std::int64_t{0});
      std::erase_if(allow_, [&](const auto& e) { return std::get<0>(e) == id; });
      return allowAnswer(200, "");
    }
    return allowAnswer(422, "action");
  });
  server.route("POST", "/api/worker/jobs/*", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && r.header("authorization") != "Bearer " + token_) return unauthorized();
    Upload u;
    std::string rest = r.path.substr(std::string("/api/worker/jobs/").size());
    u.jobID = std::stoll(rest.substr(0, rest.find('/')));
    u.authorization = r.header("authorization");
    u.parts = parseMultipart(r.header("content-type"), r.body);
    uploads_.push_back(u);
    Json j = Json::object();
    if (uploadStatus_ != 200) {
      j["error"] = uploadError_;
      return HttpReply::json(support::dumpJson(j), uploadStatus_);
    }
    j["id"] = nextFileID_++;
    return HttpReply::json(support::dumpJson(j));
  });
  server.route("GET", "/api/worker/files/*", [this](const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && r.header("authorization") != "Bearer " + token_) return unauthorized();
    auto it = files_.find(r.path);
    if (it == files_.end()) return HttpReply::json(R"({"error":"not found"})", 404);
    HttpReply rep;
    rep.body = it->second;
    rep.contentType = "application/octet-stream";
    return rep;
  });
}

HttpReply FakeSite::allowAnswer(int status, const std::string& error) {
  Json entries = Json::array();
  for (const auto& [id, kind, label] : allow_) entries.push_back(Json{{"id", id}, {"kind", kind}, {"label", label}});
  Json j = Json::object();
  j["entries"] = entries;
  j["max"] = allowMax_;
  if (!error.empty()) j["error"] = error;
  return HttpReply::json(support::dumpJson(j), status);
}

void FakeSite::pollAnswers(const std::string& status) {
  std::lock_guard lk(mu_);
  pollStatus_ = status;
}
void FakeSite::expectToken(const std::string& t) {
  std::lock_guard lk(mu_);
  token_ = t;
}
void FakeSite::setAllow(std::vector<std::tuple<std::int64_t, std::string, std::string>> entries, int max) {
  std::lock_guard lk(mu_);
  allow_ = std::move(entries);
  allowMax_ = max;
}
void FakeSite::refuseEntry(const std::string& entry, const std::string& code) {
  std::lock_guard lk(mu_);
  refuse_[entry] = code;
}
void FakeSite::setAllowStatus(int status) {
  std::lock_guard lk(mu_);
  allowStatus_ = status;
}
void FakeSite::putFile(const std::string& path, std::string bytes) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(bytes);
}
std::vector<Upload> FakeSite::uploads() const { return copyUnder(mu_, uploads_); }
void FakeSite::setUploadStatus(int status, const std::string& error) {
  std::lock_guard lk(mu_);
  uploadStatus_ = status;
  uploadError_ = error;
}
int FakeSite::unlinks() const { return copyUnder(mu_, unlinks_); }

}  // namespace brisvane::testsupport
