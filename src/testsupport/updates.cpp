#include "testsupport/updates.hpp"

#include <stdexcept>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::testsupport {

using support::Json;

namespace {
constexpr const char* kFilesPrefix = "/telechargements/";
}  // namespace

using support::lower;

std::string FakeUpdates::signedMessage(const std::string& version, const std::string& buildKind,
                                       const PublishedFile& f) {
  return "brisvane-release|" + version + "|" + buildKind + "|" + f.name + "|" + lower(f.sha256);
}

FakeUpdates::FakeUpdates(HttpServer& server) : server_(server) {
  // Later routes win: the manifest's own route is added after the files' prefix.
  server_.route("GET", std::string(kFilesPrefix) + "*", [this](const HttpRequest& r) {
    // What follows the prefix is the key in both maps: /telechargements/a/b.bin looks up a/b.bin.
    std::string name = r.path.substr(std::string(kFilesPrefix).size());
    std::lock_guard lk(mu_);
    if (auto it = fileReplies_.find(name); it != fileReplies_.end()) return it->second;
    auto it = files_.find(name);
    if (it == files_.end()) return HttpReply::json(R"({"error":"not found"})", 404);
    HttpReply reply;
    reply.body = it->second;
    reply.contentType = "application/octet-stream";
    return reply;
  });
  server_.route("GET", "/telechargements/versions.json", [this](const HttpRequest&) {
    {
      // The inner block ends this lock before manifestJSON() runs: that method takes mu_ itself,
      // and a std::mutex must not be locked twice by one thread.
      std::lock_guard lk(mu_);
      if (manifestReply_) return *manifestReply_;
    }
    return HttpReply::json(manifestJSON());
  });
}

FakeUpdates::~FakeUpdates() { server_.stop(); }

std::string FakeUpdates::manifestURL() const { return server_.url() + "/telechargements/versions.json"; }

PublishedFile FakeUpdates::publish(const std::string& version, const std::string& buildKind, const std::string& name,
                                   const std::string& bytes) {
  PublishedFile f;
  f.name = name;
  f.url = server_.url() + kFilesPrefix + name;
  f.sha256 = sha256Hex(bytes);
  f.size = static_cast<std::int64_t>(bytes.size());
  f.sig = signer.sign(signedMessage(version, buildKind, f));
  std::lock_guard lk(mu_);
  files_[name] = bytes;
  entries_[buildKind] = f;
  return f;
}

void FakeUpdates::setEntry(const std::string& buildKind, std::optional<PublishedFile> entry) {
  std::lock_guard lk(mu_);
  if (entry) entries_[buildKind] = *entry;
  else entries_.erase(buildKind);
}

void FakeUpdates::setVersions(const std::string& latest, const std::string& min, const std::string& published) {
  std::lock_guard lk(mu_);
  latest_ = latest;
  min_ = min;
  // An empty published keeps the former date, whereas an empty min clears the minimum, which
  // manifestJSON() then leaves out.
  if (!published.empty()) published_ = published;
}

void FakeUpdates::serveFile(const std::string& name, const std::string& bytes) {
  std::lock_guard lk(mu_);
  files_[name] = bytes;
}

void FakeUpdates::answerManifest(std::optional<HttpReply> reply) {
  std::lock_guard lk(mu_);
  manifestReply_ = std::move(reply);
}

void FakeUpdates::answerFile(const std::string& name, std::optional<HttpReply> reply) {
  std::lock_guard lk(mu_);
  if (reply) fileReplies_[name] = *reply;
  else fileReplies_.erase(name);
}

std::string FakeUpdates::manifestJSON() const {
  std::lock_guard lk(mu_);
  Json j = Json::object();
  j["latest"] = latest_;
  if (!min_.empty()) j["min"] = min_;
  j["published"] = published_;
  Json files = Json::object();
  for (const auto& [buildKind, f] : entries_) {
    Json o = Json::object();
    o["name"] = f.name;
    o["url"] = f.url;
    o["sha256"] = f.sha256;
    o["size"] = f.size;
    o["sig"] = f.sig;
    files[buildKind] = std::move(o);
  }
  j["files"] = std::move(files);
  return support::dumpJson(j);
}

}  // namespace brisvane::testsupport
