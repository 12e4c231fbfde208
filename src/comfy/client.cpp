/*
 * Runs a node graph on a ComfyUI server and brings the files it produced back into memory.
 * RunOutputs opens the websocket on a second thread, posts the graph to /prompt, then polls
 * /history until readHistory can name a file for each requested output, which result downloads
 * through /view. The websocket only feeds the progress callback; the history alone decides when a
 * run is over. Both threads share the current prompt id, kept under mu_, so that steps of other
 * prompts are dropped. The read functions only interpret JSON and touch no network, while requests
 * with a JSON answer or body go through call.
 */
#include "comfy/client.hpp"


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "crypto/crypto.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"

namespace brisvane::comfy {

using support::fail;
using support::format;

// The value of an input wired to another node: Link("4", 1) gives ["4", 1], the second output of
// node "4", since outputs count from 0.
Json Link(const std::string& id, int index) { return Json::array({id, index}); }

Json toJson(const Graph& g) {
  // Starting from an object makes an empty graph {} and not null.
  Json j = Json::object();
  for (const auto& [id, n] : g) j[id] = Json{{"class_type", n.cls}, {"inputs", n.inputs}};
  return j;
}

// Marks a failure reported by the server or found in its answers. Transport errors are passed on
// unchanged, with their own code.
support::Error Error(const std::string& msg) { return support::Error{"ComfyUI : " + msg, "comfy"}; }

namespace {

std::string trim(std::string s) {
  // Blank text must return here: substr throws when its start is npos.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Percent-encodes a query value or path segment.
std::string escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum defined and c >> 4 within the 16 digits. "a/b" becomes "a%2Fb":
  // '/' is 0x2F, so digits 2 and 15.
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

// Gives only letters, digits and '-', so watch can put the id in its URL without escaping it.
std::string randomID() {
  auto b = crypto::randomBytes(8);
  if (!b) {
    // No system random source: the clock still tells this client's runs apart.
    auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    return format("brisvane-%016llx", t);
  }
  return "brisvane-" + support::hexEncode(*b);
}

// obj[key] when it is a text, else "".
std::string text(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads one file description; o must be an object. Without a non-empty "filename" it is no file at
// all, whereas a missing or empty "type" falls back to "output", so /view gets a folder type in
// each request.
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

// Depth-first search at any nesting. The keys in kFirst are tried in their order, then the others:
// with an empty "images" list and {"filename": "a.wav"} under "audio", the result is a.wav. Texts,
// numbers and null hold no file.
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
      // Already searched above, without finding a file.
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

// Looks only at the "images" list and keeps the server's order, from which readHistory numbers the
// files. Entries that describe no file are skipped and take no number.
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

// Paths are appended with their leading slash, hence the trimmed URL. The id is drawn once because
// /ws and /prompt must carry the same one: the server sends a graph's progress to the socket of
// the client that queued it.
Client::Client(std::string url)
    : URL(support::trimSlashes(std::move(url))),
      http_(std::make_unique<net::Client>(std::chrono::seconds(120))),
      id_(randomID()) {}

Client::~Client() = default;

// Returns a copy made under the lock: the watcher thread reads the id while RunOutputs may be
// setting it.
std::string Client::prompt() const {
  std::lock_guard lk(mu_);
  return current_;
}

void Client::setPrompt(const std::string& id) {
  std::lock_guard lk(mu_);
  current_ = id;
}

// A null body sends none; a null target means that only the status matters. The target is written
// only on success, so a caller's value survives a failure.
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
    // The message names the path without its query.
    std::string p = path.substr(0, path.find('?'));
    return std::unexpected(Error(format("%s %s : %ld %s", method.c_str(), p.c_str(), r->status, trim(r->body).c_str())));
  }
  // Returning before the parse lets a POST succeed whatever its answer holds, even nothing.
  if (!target) return {};
  auto j = support::parseJson(r->body);
  if (!j) return fail("réponse illisible de ComfyUI");
  *target = std::move(*j);
  return {};
}

// Sends the bytes as a multipart form. With "overwrite", a file of the same name is replaced and
// not stored under a new one. Use the returned path in the graph: it comes from the server's
// answer, not from the arguments.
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
  if (!j) return fail("réponse illisible de ComfyUI");
  return readUploaded(*j);
}

// {"name": "a.png", "subfolder": "job1"} gives "job1/a.png"; without a subfolder, "a.png".
Result<std::string> readUploaded(const Json& answer) {
  if (!answer.is_object()) return fail("réponse illisible de ComfyUI");
  std::string n = text(answer, "name"), sub = text(answer, "subfolder");
  return sub.empty() ? n : sub + "/" + n;
}

// Nullopt means the message is to be ignored: not JSON, another type, or fields of the wrong kind.
// A value of 25 with a max of 20 is reported as 20.
std::optional<ProgressEvent> readProgress(std::string_view message) {
  auto j = support::parseJson(message);
  if (!j || text(*j, "type") != "progress") return std::nullopt;
  auto d = j->find("data");
  if (d == j->end() || !d->is_object()) return std::nullopt;
  ProgressEvent e;
  try {
    support::read(*d, "value", e.value);
    support::read(*d, "max", e.max);
    support::read(*d, "prompt_id", e.prompt_id);
  } catch (const support::JsonTypeError&) {
    return std::nullopt;
  }
  // Must come before the clamp, which is undefined when its upper bound is below its lower one. A
  // max of 0 leaves no range to report either.
  if (e.max <= 0) return std::nullopt;
  // A counter past its end (or below 0) is the end (or the start): what follows never sees
  // a step outside its range.
  e.value = std::clamp(e.value, 0LL, e.max);
  return e;
}

// An answer without an id is a refusal, and its "error" and "node_errors" are put in the message
// as raw JSON, whichever of them are present.
Result<std::string> readPromptAnswer(const Json& answer) {
  std::string pid = text(answer, "prompt_id");
  if (!pid.empty()) return pid;
  auto raw = [&](const char* k) -> std::string {
    if (!answer.is_object()) return "";
    auto it = answer.find(k);
    return it == answer.end() ? "" : support::dumpJson(*it);
  };
  return std::unexpected(Error("graphe refusé " + raw("error") + raw("node_errors")));
}

// Has three results: an error when the graph failed or succeeded without a requested file, an
// empty optional when it is too early to tell, and otherwise the full list of files to fetch. A
// partial list is never returned: one output still without a file makes the whole answer "not
// yet".
Result<std::optional<Fetches>> readHistory(const Json& hist, const std::string& promptID,
                                           const std::vector<std::string>& outputs) {
  if (!hist.is_object()) return std::optional<Fetches>();
  auto entry = hist.find(promptID);
  if (entry == hist.end() || !entry->is_object()) return std::optional<Fetches>();
  std::string status;
  Json messages;
  if (auto st = entry->find("status"); st != entry->end() && st->is_object()) {
    status = text(*st, "status_str");
    if (auto m = st->find("messages"); m != st->end()) messages = *m;
  }
  if (status == "error") {
    std::string msg = "échec du graphe";
    if (messages.is_array())
      for (const auto& m : messages) {
        // Each message is a pair of name and details. ["execution_error", {"node_type":
        // "VAEDecode", "exception_message": "bad shape"}] gives "VAEDecode : bad shape"; if
        // several match, the last one stays.
        if (!m.is_array() || m.size() != 2 || !m[0].is_string()) continue;
        if (m[0].get<std::string>().find("execution_error") == std::string::npos) continue;
        msg = trim(text(m[1], "node_type") + " : " + text(m[1], "exception_message"));
      }
    return std::unexpected(Error(msg));
  }
  Json outs = Json::object();
  if (auto o = entry->find("outputs"); o != entry->end() && o->is_object()) outs = *o;
  Fetches fetches;
  for (const auto& req : outputs) {
    // "*9" asks for all the images of node 9, under the keys "9#0", "9#1" and so on; plain "9"
    // asks for its first file, under the key "9".
    bool all = !req.empty() && req[0] == '*';
    std::string node = all ? req.substr(1) : req;
    auto it = outs.find(node);
    // A node with no outputs yet becomes null, in which neither search finds a file.
    Json out = it != outs.end() ? *it : Json();
    if (all) {
      auto files = allFiles(out);
      if (files.empty()) {
        // Success is final, so a file missing now will not come. With another status the caller
        // polls again.
        if (status == "success") return std::unexpected(Error("aucun fichier produit"));
        return std::optional<Fetches>();
      }
      for (size_t i = 0; i < files.size(); ++i) fetches.emplace_back(format("%s#%zu", node.c_str(), i), files[i]);
    } else {
      auto f = firstFile(out);
      if (!f) {
        if (status == "success") return std::unexpected(Error("aucun fichier produit"));
        return std::optional<Fetches>();
      }
      fetches.emplace_back(node, *f);
    }
  }
  return std::optional<Fetches>(std::move(fetches));
}

// Nullopt (an unreadable answer) differs from Absent: cancel gives up on Absent but still tries to
// delete when it does not know. A queue entry may be an array with the prompt id at index 1, or an
// object with a "prompt_id".
std::optional<QueueState> readQueue(const Json& answer, const std::string& promptID) {
  if (!answer.is_object()) return std::nullopt;
  auto holds = [&](std::string_view key) {
    auto list = answer.find(key);
    if (list == answer.end() || !list->is_array()) return false;
    for (const auto& e : *list) {
      if (e.is_array() && e.size() >= 2 && e[1].is_string() && e[1].get_ref<const std::string&>() == promptID)
        return true;
      if (text(e, "prompt_id") == promptID) return true;
    }
    return false;
  };
  if (holds("queue_running")) return QueueState::Running;
  if (holds("queue_pending")) return QueueState::Pending;
  return QueueState::Absent;
}

// Runs on the watcher thread and blocks until the socket ends or tok is cancelled.
void Client::watch(const Token& tok, const Progress& progress, std::function<void()> ready) {
  std::string url = URL;
  if (url.rfind("http", 0) == 0) url = "ws" + url.substr(4);
  url += "/ws?clientId=" + id_;
  net::WebSocket::DialOptions opts;
  auto ws = net::WebSocket::Dial(tok, url, opts);
  // Called even when the connection failed, so that RunOutputs does not sit out its full wait for
  // a socket that will not come.
  ready();
  if (!ws) return;
  std::shared_ptr<net::WebSocket> sock = std::move(*ws);
  sock->SetReadLimit(32u << 20);
  // Read blocks, so cancelling must close the socket from outside to end the loop. The callback
  // holds its own share of the socket, and closeOnEnd has to stay in scope as long as the loop
  // runs.
  auto closeOnEnd = tok.onCancel([sock] { sock->Close(); });
  for (;;) {
    auto m = sock->Read();
    if (!m) break;
    if (m->binary || !progress) continue;
    auto e = readProgress(m->data);
    if (!e) continue;
    // Until setPrompt has run, prompt() is still the previous id or empty, so a step that names
    // its prompt is dropped. Steps without an id are let through.
    if (!e->prompt_id.empty() && e->prompt_id != prompt()) continue;
    progress(e->value, e->max);
  }
  sock->Close();
}

// Downloads one file into memory, at most limit bytes. Names come from the server's answer and may
// hold spaces or '&', hence the escaping.
Result<std::string> Client::view(const Token& tok, const FileRef& f, std::size_t limit) {
  net::Request req;
  req.url =
      URL + "/view?filename=" + escape(f.filename) + "&subfolder=" + escape(f.subfolder) + "&type=" + escape(f.type);
  req.maxBody = limit;
  auto r = http_->Do(tok, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(Error(format("/view : %ld", r->status)));
  return std::move(r->body);
}

// Works on a token of its own because the job's token is usually cancelled by the time this is
// called. Failures are not reported: withdrawing a graph is a best effort.
void Client::cancel(const std::string& promptID) {
  // Interrupting stops whatever graph runs now, whoever sent it: only ours, and only while
  // the server says it is the one running.
  Token t = Token().withTimeout(std::chrono::seconds(5));
  auto where = [&]() -> std::optional<QueueState> {
    Json q;
    if (!call(t, "GET", "/queue", nullptr, &q)) return std::nullopt;
    return readQueue(q, promptID);
  };
  auto state = where();
  if (state == QueueState::Absent) return;
  if (state != QueueState::Running) {
    // Waiting (or unknown): deleting names our prompt alone, so it is always safe. It may
    // have started meanwhile: then it is looked up once more.
    Json body = Json{{"delete", Json::array({promptID})}};
    (void)call(t, "POST", "/queue", &body, nullptr);
    // The queue could not be read the first time, so nothing shows that our prompt runs, and no
    // interrupt is sent.
    if (!state) return;
    state = where();
  }
  if (state == QueueState::Running && prompt() == promptID) {
    // Servers that know it interrupt only this prompt, should another have started since.
    Json body = Json{{"prompt_id", promptID}};
    (void)call(t, "POST", "/interrupt", &body, nullptr);
  }
}

// An empty optional means "poll again". done becomes true once the files are known, before they
// are downloaded, so that the caller can tell a failed download from a graph still at work.
Result<std::optional<Results>> Client::result(const Token& tok, const std::string& promptID,
                                              const std::vector<std::string>& outputs, bool& done) {
  Json hist;
  // A failed poll does not fail the run: unless the token is cancelled, it counts as "not yet" and
  // the next one tries again.
  if (auto r = call(tok, "GET", "/history/" + escape(promptID), nullptr, &hist); !r) {
    if (tok.cancelled()) return std::unexpected(tok.err());
    return std::optional<Results>();
  }
  auto plan = readHistory(hist, promptID, outputs);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return std::optional<Results>();
  done = true;
  if ((*plan)->size() > limits.files)
    return std::unexpected(Error(format("trop de fichiers produits (%zu)", (*plan)->size())));
  Results res;
  std::size_t total = 0;
  for (const auto& [key, f] : **plan) {
    // What remains of the budget for all files together: with limits.bytes at 100 and 70 already
    // fetched, the next file may take 30, or kMaxFileBytes if that is less. The comparison keeps
    // the unsigned subtraction from wrapping.
    const std::size_t left = limits.bytes > total ? limits.bytes - total : 0;
    const std::size_t limit = std::min(kMaxFileBytes, left);
    auto bytes = view(tok, f, limit);
    if (!bytes) {
      // A limit below kMaxFileBytes means the shared budget was what ran out, so the message
      // speaks of the files as a whole. Otherwise this one file is too large, and its own error is
      // returned.
      if (bytes.error().code == "toolarge" && limit < kMaxFileBytes)
        return std::unexpected(Error("fichiers produits trop lourds"));
      return std::unexpected(bytes.error());
    }
    total += bytes->size();
    res[key] = std::move(*bytes);
  }
  return std::optional<Results>(std::move(res));
}

// Blocks until the outputs are downloaded, the graph fails or tok is cancelled. progress is called
// on the watcher thread, and never after this returns, since the thread is joined first.
Result<Results> Client::RunOutputs(const Token& tok, const Graph& graph, const std::vector<std::string>& outputs,
                                   const Progress& progress) {
  // A child token lets the watcher be stopped at the end of a normal run without cancelling the
  // job's own token.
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
    // Covers an exception thrown before watch could signal; a second call changes nothing.
    markReady();
  });
  // Stops and joins the watcher on each way out, as destroying a joinable thread would end the
  // program. It is declared after the mutex, condition and flag that the thread uses, so it is
  // destroyed before them.
  struct Stop {
    Token t;
    std::thread& th;
    ~Stop() {
      t.cancel();
      th.join();
    }
  } stop{watchTok, watcher};
  {
    // The socket should be open before the graph is posted, or its first steps could be missed.
    // After three seconds the run goes on without waiting further.
    std::unique_lock lk(readyMu);
    readyCv.wait_for(lk, std::chrono::seconds(3), [&] { return isReady; });
  }

  if (tok.cancelled()) return std::unexpected(tok.err());
  Json body = Json{{"client_id", id_}, {"prompt", toJson(graph)}};
  Json ans;
  // Once sent, the graph is the server's: its answer is awaited even if the job ends
  // meanwhile, since only its id lets the graph be withdrawn.
  const Token submit = Token().withTimeout(std::chrono::seconds(30));
  if (auto r = call(submit, "POST", "/prompt", &body, &ans); !r) {
    if (tok.cancelled()) return std::unexpected(tok.err());
    return std::unexpected(r.error());
  }
  auto answered = readPromptAnswer(ans);
  if (!answered) return std::unexpected(answered.error());
  const std::string pid = *answered;
  setPrompt(pid);
  // The job may have ended while the answer was awaited; the id needed to withdraw the graph is
  // known only now.
  if (tok.cancelled()) {
    cancel(pid);
    return std::unexpected(tok.err());
  }
  bool done = false;
  for (;;) {
    // Serves as both the pause between polls and the check for cancellation.
    if (tok.waitFor(std::chrono::milliseconds(500))) {
      cancel(pid);
      return std::unexpected(tok.err());
    }
    auto r = result(tok, pid, outputs, done);
    if (!r) {
      // A graph that has finished is no longer anyone's to stop.
      if (tok.cancelled() && !done) cancel(pid);
      return std::unexpected(r.error());
    }
    if (*r) return std::move(**r);
  }
}

// Returns the images of one node in the server's order. readHistory numbers them without gaps, so
// the first missing key is the end. Looking keys up by number keeps that order past ten files:
// sorted as text, "9#10" would come before "9#2".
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
