#include "comfy/client.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <thread>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"

namespace brisvane::comfy {

using support::fail;
using support::format;

Json Link(const std::string& id, int index) { return Json::array({id, index}); }

Json toJson(const Graph& g) {
  Json j = Json::object();
  for (const auto& [id, n] : g) j[id] = Json{{"class_type", n.cls}, {"inputs", n.inputs}};
  return j;
}

support::Error Error(const std::string& msg) { return support::Error{"ComfyUI : " + msg, "comfy"}; }

namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Percent-encodes a query value or path segment.
std::string escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string randomID() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out = "brisvane-";
  for (unsigned char c : b) out += format("%02x", c);
  return out;
}

std::optional<FileRef> fileOf(const Json& o) {
  auto f = o.find("filename");
  if (f == o.end() || !f->is_string() || f->get<std::string>().empty()) return std::nullopt;
  FileRef r;
  r.filename = f->get<std::string>();
  if (auto s = o.find("subfolder"); s != o.end() && s->is_string()) r.subfolder = s->get<std::string>();
  if (auto t = o.find("type"); t != o.end() && t->is_string()) r.type = t->get<std::string>();
  if (r.type.empty()) r.type = "output";
  return r;
}

}  // namespace

std::optional<FileRef> firstFile(const Json& j) {
  if (j.is_object()) {
    if (auto f = fileOf(j)) return f;
    static const char* kFirst[] = {"images", "3d", "audio", "result", "files"};
    for (const char* k : kFirst)
      if (auto it = j.find(k); it != j.end())
        if (auto f = firstFile(*it)) return f;
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool seen = false;
      for (const char* k : kFirst) seen = seen || it.key() == k;
      if (seen) continue;
      if (auto f = firstFile(it.value())) return f;
    }
    return std::nullopt;
  }
  if (j.is_array())
    for (const auto& e : j)
      if (auto f = firstFile(e)) return f;
  return std::nullopt;
}

std::vector<FileRef> allFiles(const Json& output) {
  std::vector<FileRef> out;
  if (!output.is_object()) return out;
  auto it = output.find("images");
  if (it == output.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_object())
      if (auto f = fileOf(e)) out.push_back(*f);
  return out;
}

std::unique_ptr<Client> Client::New(const std::string& url) { return std::unique_ptr<Client>(new Client(url)); }

Client::Client(std::string url)
    : URL(support::trimSlashes(std::move(url))),
      http_(std::make_unique<net::Client>(std::chrono::seconds(120))),
      id_(randomID()) {}

Client::~Client() = default;

std::string Client::prompt() const {
  std::lock_guard lk(mu_);
  return current_;
}

void Client::setPrompt(const std::string& id) {
  std::lock_guard lk(mu_);
  current_ = id;
}

Result<> Client::call(const Token& tok, const std::string& method, const std::string& path, const Json* body,
                      Json* target) {
  net::Request req;
  req.method = method;
  req.url = URL + path;
  req.maxBody = 8u << 20;
  if (body) {
    req.body = support::dumpJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = http_->Do(tok, req);
  if (!r) {
    // Past 8 MiB the rest of a body is not read: what came is decoded as it is.
    if (r.error().code != "toolarge") return std::unexpected(r.error());
    return fail("réponse illisible de ComfyUI");
  }
  if (r->status != 200) {
    std::string p = path.substr(0, path.find('?'));
    return std::unexpected(Error(format("%s %s : %ld %s", method.c_str(), p.c_str(), r->status, trim(r->body).c_str())));
  }
  if (!target) return {};
  auto j = support::parseJson(r->body);
  if (!j) return fail("réponse illisible de ComfyUI");
  *target = std::move(*j);
  return {};
}

Result<std::string> Client::UploadTo(const Token& tok, const std::string& subfolder, const std::string& name,
                                     const std::string& data) {
  net::Request req;
  req.method = "POST";
  req.url = URL + "/upload/image";
  req.maxBody = 8u << 20;
  req.multipart.push_back(net::Part{"image", data, name, ""});
  req.multipart.push_back(net::Part{"overwrite", "true", std::nullopt, ""});
  if (!subfolder.empty()) req.multipart.push_back(net::Part{"subfolder", subfolder, std::nullopt, ""});
  auto r = http_->Do(tok, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return std::unexpected(Error(format("POST /upload/image : %ld %s", r->status, trim(r->body).c_str())));
  auto j = support::parseJson(r->body);
  if (!j || !j->is_object()) return fail("réponse illisible de ComfyUI");
  std::string n = support::text(*j, "name"), sub = support::text(*j, "subfolder");
  return sub.empty() ? n : sub + "/" + n;
}

void Client::watch(const Token& tok, const Progress& progress, std::function<void()> ready) {
  std::string url = URL;
  if (url.rfind("http", 0) == 0) url = "ws" + url.substr(4);
  url += "/ws?clientId=" + id_;
  net::WebSocket::DialOptions opts;
  auto ws = net::WebSocket::Dial(tok, url, opts);
  ready();
  if (!ws) return;
  std::shared_ptr<net::WebSocket> sock = std::move(*ws);
  sock->SetReadLimit(32u << 20);
  auto closeOnEnd = tok.onCancel([sock] { sock->Close(); });
  for (;;) {
    auto m = sock->Read();
    if (!m) break;
    if (m->binary || !progress) continue;
    auto j = support::parseJson(m->data);
    if (!j || support::text(*j, "type") != "progress") continue;
    auto d = j->find("data");
    if (d == j->end() || !d->is_object()) continue;
    long long value = 0, max = 0;
    std::string pid;
    try {
      support::read(*d, "value", value);
      support::read(*d, "max", max);
      support::read(*d, "prompt_id", pid);
    } catch (const support::JsonTypeError&) {
      continue;
    }
    if (max <= 0) continue;
    if (!pid.empty() && pid != prompt()) continue;
    progress(value, max);
  }
  sock->Close();
}

Result<std::string> Client::view(const Token& tok, const std::string& filename, const std::string& subfolder,
                                 const std::string& type) {
  net::Request req;
  req.url = URL + "/view?filename=" + escape(filename) + "&subfolder=" + escape(subfolder) + "&type=" + escape(type);
  req.maxBody = 64u << 20;
  auto r = http_->Do(tok, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(Error(format("/view : %ld", r->status)));
  return std::move(r->body);
}

void Client::cancel(const std::string& promptID) {
  Token t = Token().withTimeout(std::chrono::seconds(5));
  Json body = Json{{"delete", Json::array({promptID})}};
  (void)call(t, "POST", "/queue", &body, nullptr);
  if (prompt() == promptID) (void)call(t, "POST", "/interrupt", nullptr, nullptr);
}

Result<std::optional<Results>> Client::result(const Token& tok, const std::string& promptID,
                                              const std::vector<std::string>& outputs) {
  Json hist;
  if (auto r = call(tok, "GET", "/history/" + escape(promptID), nullptr, &hist); !r) {
    if (tok.cancelled()) return std::unexpected(tok.err());
    return std::optional<Results>();
  }
  if (!hist.is_object()) return std::optional<Results>();
  auto entry = hist.find(promptID);
  if (entry == hist.end() || !entry->is_object()) return std::optional<Results>();
  std::string status;
  Json messages;
  if (auto st = entry->find("status"); st != entry->end() && st->is_object()) {
    status = support::text(*st, "status_str");
    if (auto m = st->find("messages"); m != st->end()) messages = *m;
  }
  if (status == "error") {
    std::string msg = "échec du graphe";
    if (messages.is_array())
      for (const auto& m : messages) {
        if (!m.is_array() || m.size() != 2 || !m[0].is_string()) continue;
        if (m[0].get<std::string>().find("execution_error") == std::string::npos) continue;
        std::string ex, type;
        if (m[1].is_object()) {
          if (auto e = m[1].find("exception_message"); e != m[1].end() && e->is_string()) ex = e->get<std::string>();
          if (auto t = m[1].find("node_type"); t != m[1].end() && t->is_string()) type = t->get<std::string>();
        }
        msg = trim(type + " : " + ex);
      }
    return std::unexpected(Error(msg));
  }
  Json outs = Json::object();
  if (auto o = entry->find("outputs"); o != entry->end() && o->is_object()) outs = *o;
  Results res;
  for (const auto& req : outputs) {
    bool all = !req.empty() && req[0] == '*';
    std::string node = all ? req.substr(1) : req;
    Json out = outs.contains(node) ? outs[node] : Json();
    if (all) {
      auto files = allFiles(out);
      if (files.empty()) {
        if (status == "success") return std::unexpected(Error("aucun fichier produit"));
        return std::optional<Results>();
      }
      for (size_t i = 0; i < files.size(); ++i) {
        auto bytes = view(tok, files[i].filename, files[i].subfolder, files[i].type);
        if (!bytes) return std::unexpected(bytes.error());
        res[format("%s#%zu", node.c_str(), i)] = std::move(*bytes);
      }
    } else {
      auto f = firstFile(out);
      if (!f) {
        if (status == "success") return std::unexpected(Error("aucun fichier produit"));
        return std::optional<Results>();
      }
      auto bytes = view(tok, f->filename, f->subfolder, f->type);
      if (!bytes) return std::unexpected(bytes.error());
      res[node] = std::move(*bytes);
    }
  }
  return std::optional<Results>(std::move(res));
}

Result<Results> Client::RunOutputs(const Token& tok, const Graph& graph, const std::vector<std::string>& outputs,
                                   const Progress& progress) {
  Token watchTok = tok.child();
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool isReady = false;
  auto markReady = [&] {
    {
      std::lock_guard lk(readyMu);
      isReady = true;
    }
    readyCv.notify_all();
  };
  std::thread watcher([&, watchTok] {
    // Progress is a nicety: whatever goes wrong here ends the watcher, never the program.
    try {
      watch(watchTok, progress, markReady);
    } catch (const std::exception& e) {
      support::logf("comfy: suivi de progression arrêté : %s", e.what());
    } catch (...) {
      support::logf("comfy: suivi de progression arrêté");
    }
    markReady();
  });
  struct Stop {
    Token t;
    std::thread& th;
    ~Stop() {
      t.cancel();
      th.join();
    }
  } stop{watchTok, watcher};
  {
    std::unique_lock lk(readyMu);
    readyCv.wait_for(lk, std::chrono::seconds(3), [&] { return isReady; });
  }

  Json body = Json{{"client_id", id_}, {"prompt", toJson(graph)}};
  Json ans;
  if (auto r = call(tok, "POST", "/prompt", &body, &ans); !r) return std::unexpected(r.error());
  std::string pid = support::text(ans, "prompt_id");
  if (pid.empty()) {
    auto raw = [&](const char* k) { return ans.is_object() && ans.contains(k) ? support::dumpJson(ans[k]) : ""; };
    return std::unexpected(Error("graphe refusé " + raw("error") + raw("node_errors")));
  }
  setPrompt(pid);
  for (;;) {
    if (tok.waitFor(std::chrono::milliseconds(500))) {
      cancel(pid);
      return std::unexpected(tok.err());
    }
    auto r = result(tok, pid, outputs);
    if (!r) {
      if (tok.cancelled()) cancel(pid);
      return std::unexpected(r.error());
    }
    if (*r) return std::move(**r);
  }
}

Result<std::vector<std::string>> Client::RunAll(const Token& tok, const Graph& graph, const std::string& node,
                                                const Progress& progress) {
  auto r = RunOutputs(tok, graph, {"*" + node}, progress);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    auto it = r->find(format("%s#%zu", node.c_str(), i));
    if (it == r->end()) break;
    out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace brisvane::comfy
