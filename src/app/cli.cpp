/*
 * Runs the terminal commands as a client of the worker that is already running. It reads the
 * bridge's address and token from the ui-url file, checks that something answers there, then posts
 * operations to the bridge and prints what the returned snapshots say. Requests go through call;
 * result and snapshot add error printing and shape checks on top of it. Texts come from the local
 * catalog until a snapshot supplies the worker's own. Exit codes are 0 for success, 1 for failure,
 * 2 for a bad option and 130 for an interrupted link.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <sstream>

#include "agent/agent.hpp"
#include "app/platform.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::app {

namespace {

using support::Json;

// A name added here also needs a branch in Cli::run, which treats whatever it does not recognise
// as open.
constexpr std::array<std::string_view, 7> kCommands{"status", "pause", "resume", "link", "unlink", "jobs", "open"};

// The running worker's bridge: base address and secret, read from ui-url.
struct RunningBridge {
  std::string base;  // http://127.0.0.1:PORT/
  std::string token;
  int port = 0;
};

// status and body mean something only when reached is true. body stays null when the reply was not
// readable JSON.
struct Call {
  bool reached = false;  // false: no worker answered
  int status = 0;
  Json body;
};

class Cli {
 public:
  // The configured language chooses the catalog used until a snapshot replaces its texts. dir_
  // stays empty when there is no configuration directory, and connect then reports that no worker
  // is running.
  Cli(std::FILE* out, std::FILE* err) : out_(out), err_(err) {
    auto loaded = config::Load();
    cat_ = i18n::Load(loaded.cfg.lang);
    if (auto d = config::Dir()) dir_ = support::pathText(*d);
  }

  // Options are checked before any contact with the worker, so a mistyped one returns 2 whether or
  // not a worker runs. --json is accepted for status alone; "jobs --json" is a usage error.
  int run(const std::string& cmd, const std::vector<std::string>& args) {
    bool json = false;
    for (const auto& a : args) {
      if (a == "--json" && cmd == "status") json = true;
      else return usage(cmd, a);
    }
    if (!connect()) return notRunning();
    if (cmd == "status") return status(json);
    if (cmd == "pause" || cmd == "resume") return setPaused(cmd == "pause");
    if (cmd == "link") return link();
    if (cmd == "unlink") return unlink();
    if (cmd == "jobs") return jobs();
    return open();
  }

 private:
  int usage(const std::string& cmd, const std::string& arg) {
    std::fprintf(err_, "brisvane-worker %s : option inconnue %s\n", cmd.c_str(), arg.c_str());
    return 2;
  }

  int notRunning() {
    std::fprintf(err_, "%s\n", cat_.T("cli.not_running", "dir", dir_).c_str());
    return 1;
  }

  bool connect() {
    if (dir_.empty()) return false;
    auto raw = support::readFile(support::utf8Path(dir_) / "ui-url");
    if (!raw || !*raw) return false;
    std::string line = (*raw)->substr(0, (*raw)->find('\n'));
    auto hash = line.find('#');
    if (hash == std::string::npos) return false;
    bridge_.base = line.substr(0, hash);
    bridge_.token = line.substr(hash + 1);
    // The last colon is the one before the port, not the one after "http"; atoi then stops at the
    // slash.
    auto colon = bridge_.base.rfind(':');
    if (colon != std::string::npos) bridge_.port = std::atoi(bridge_.base.c_str() + colon + 1);
    // A file left by a worker that died is not a running worker.
    return call("Snapshot").reached;
  }

  // A transport failure returns with reached still false. An HTTP error status is not a failure at
  // this level: it is passed on in status for result to judge.
  Call call(const std::string& op, const Json& args = Json::array()) {
    net::Request req;
    req.method = "POST";
    req.url = bridge_.base + "api/call/" + op;
    req.headers.emplace_back("X-UI-Token", bridge_.token);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = support::dumpJson(args);
    req.maxBody = 32u << 20;
    Call c;
    auto r = http_.Do(support::Token(), req);
    if (!r) return c;
    c.reached = true;
    c.status = static_cast<int>(r->status);
    if (auto j = support::parseJson(r->body)) c.body = std::move(*j);
    return c;
  }

  // The operation's result, or nothing after printing its error.
  std::optional<Json> result(const std::string& op, const Json& args = Json::array()) {
    // An empty optional means that the operation failed and the message is already printed. An
    // operation that returns no value gives a null Json inside a filled optional, so callers can
    // test for failure with a plain "!".
    Call c = call(op, args);
    if (!c.reached) {
      notRunning();
      return std::nullopt;
    }
    if (c.status != 200) {
      std::string msg = support::text(c.body, "error");
      // Prefers the bridge's own error text; a reply without one, for instance an unreadable 500,
      // prints "HTTP 500".
      std::fprintf(err_, "%s\n", msg.empty() ? support::format("HTTP %d", c.status).c_str() : msg.c_str());
      return std::nullopt;
    }
    const Json* r = support::member(c.body, "result");
    return r ? *r : Json();
  }

  std::optional<Json> snapshot() {
    auto s = result("Snapshot");
    // The other commands read fields from this value, so a result that is not an object is treated
    // as a failure, here without a message.
    if (s && !s->is_object()) return std::nullopt;
    return s;
  }

  // The catalog of the worker's language (the snapshot's texts), else the local one.
  void useTexts(const Json& snap) {
    const Json* texts = support::member(snap, "texts");
    if (!texts || !texts->is_object()) return;
    i18n::Texts t;
    for (auto it = texts->begin(); it != texts->end(); ++it)
      if (it.value().is_string()) t[it.key()] = it.value().get<std::string>();
    // The texts are replaced as a whole, and only if at least one string was found; otherwise the
    // local ones stay in use.
    if (!t.empty()) cat_.texts = std::move(t);
  }

  // A missing key gives a shared null value, so lookups can be nested, as in at(at(snap, "hub"),
  // "state"), without testing each level. The reference otherwise points into j, which must
  // outlive it.
  static const Json& at(const Json& j, std::string_view key) {
    static const Json none;
    const Json* m = support::member(j, key);
    return m ? *m : none;
  }

  // A restarting update wins over everything, then ready, then the reason given. With ready true
  // and any reason the key is "state.ready"; if the update is also restarting it is
  // "state.updating". With none of them an ellipsis is shown.
  std::string stateText(const Json& snap) {
    const Json& lending = at(snap, "lending");
    std::string reason = support::text(lending, "reason");
    bool ready = at(lending, "ready").is_boolean() && at(lending, "ready").get<bool>();
    if (ready) reason = "ready";
    if (support::text(at(snap, "update"), "state") == "restarting") reason = "updating";
    return reason.empty() ? "…" : cat_.T("state." + reason);
  }

  // linked is tested first: without a link, whatever state the hub reports is ignored.
  std::string hubText(const Json& snap) {
    if (!boolean(snap, "linked")) return cat_.T("link.none");
    std::string state = support::text(at(snap, "hub"), "state");
    return state.empty() ? "…" : cat_.T("link.state." + state);
  }

  static bool boolean(const Json& j, std::string_view key) {
    const Json& v = at(j, key);
    return v.is_boolean() && v.get<bool>();
  }

  // Builds number, capability, model if any, then a part that depends on the status. A running job
  // 12 at 40 with a step reads "#12", capability, model, "40 %", step. A failed one shows its
  // error, and another status is looked up as "job." plus its name.
  std::string jobLine(const Json& job) {
    std::string cap = support::text(job, "capability");
    std::string st = support::text(job, "status");
    std::string line = support::format("#%lld  %s", static_cast<long long>(support::integer(job, "id").value_or(0)),
                                       cat_.T("cap." + cap).c_str());
    if (auto model = support::text(job, "model"); !model.empty()) line += "  " + model;
    if (st == "running") {
      line += support::format("  %lld %%", static_cast<long long>(support::integer(job, "pct").value_or(0)));
      if (auto step = support::text(job, "step"); !step.empty()) line += "  " + cat_.T("job.step." + step);
    } else if (st == "failed") {
      line += "  " + cat_.T("job.failed", "msg", support::text(job, "error"));
    } else if (!st.empty()) {
      line += "  " + cat_.T("job." + st);
    }
    return line;
  }

  int status(bool json) {
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    const Json& lending = at(*snap, "lending");
    // Both output forms list running jobs only; the jobs command is the one that lists them all.
    Json running = Json::array();
    if (at(*snap, "jobs").is_array())
      for (const auto& j : at(*snap, "jobs"))
        if (support::text(j, "status") == "running") running.push_back(j);
    if (json) {
      // Carries the codes as the worker sent them, not catalog texts, so the output does not
      // change with the language. reason is the lending reason itself, without the choices
      // stateText makes.
      Json o = Json::object();
      o["version"] = support::text(*snap, "version");
      o["ready"] = boolean(lending, "ready");
      o["reason"] = support::text(lending, "reason");
      o["paused"] = boolean(at(*snap, "config"), "paused");
      o["linked"] = boolean(*snap, "linked");
      o["owner"] = support::text(at(*snap, "config"), "owner");
      o["hub"] = support::text(at(*snap, "hub"), "state");
      Json jobs = Json::array();
      for (const auto& j : running) {
        Json e = Json::object();
        e["id"] = support::integer(j, "id").value_or(0);
        e["capability"] = support::text(j, "capability");
        e["model"] = support::text(j, "model");
        e["pct"] = support::integer(j, "pct").value_or(0);
        e["step"] = support::text(j, "step");
        jobs.push_back(std::move(e));
      }
      o["jobs"] = std::move(jobs);
      std::fprintf(out_, "%s\n", support::dumpJson(o).c_str());
      return 0;
    }
    std::fprintf(out_, "%s %s\n", cat_.T("cli.state").c_str(), stateText(*snap).c_str());
    std::fprintf(out_, "%s %s\n", cat_.T("cli.hub").c_str(), hubText(*snap).c_str());
    if (running.empty()) {
      std::fprintf(out_, "%s %s\n", cat_.T("cli.jobs").c_str(), cat_.T("cli.jobs_none").c_str());
    } else {
      std::fprintf(out_, "%s\n", cat_.T("cli.jobs").c_str());
      for (const auto& j : running) std::fprintf(out_, "  %s\n", jobLine(j).c_str());
    }
    return 0;
  }

  // Takes a second snapshot after the change, so the line printed is the state the worker reports,
  // not the one requested. The bridge expects exactly one boolean, hence the one-element array.
  int setPaused(bool on) {
    if (!result("SetPaused", Json::array({on}))) return 1;
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    std::fprintf(out_, "%s\n", stateText(*snap).c_str());
    return 0;
  }

  int jobs() {
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    const Json& all = at(*snap, "jobs");
    if (!all.is_array() || all.empty()) {
      std::fprintf(out_, "%s\n", cat_.T("ui.history.none").c_str());
      return 0;
    }
    for (const auto& j : all) std::fprintf(out_, "%s\n", jobLine(j).c_str());
    return 0;
  }

  int unlink() {
    if (!result("Unlink")) return 1;
    auto snap = snapshot();
    // The unlink has already succeeded, so a failed snapshot only means that the message uses the
    // local texts; the exit code stays 0.
    if (snap) useTexts(*snap);
    std::fprintf(out_, "%s\n", cat_.T("link.none").c_str());
    return 0;
  }

  // Prints the address without starting a browser. The token sits after "#", a part that browsers
  // do not send in requests.
  int open() {
    if (auto snap = snapshot()) useTexts(*snap);
    std::string address = bridge_.base + "#" + bridge_.token;
    std::fprintf(out_, "%s\n  %s\n", cat_.T("cli.open").c_str(), address.c_str());
    std::string host = agent::hostName();
    std::fprintf(out_, "%s\n  ssh -L %d:127.0.0.1:%d %s\n", cat_.T("cli.tunnel").c_str(), bridge_.port, bridge_.port,
                 host.empty() ? "HOST" : host.c_str());
    return 0;
  }

  // Starts pairing, shows the code and the address to open on any device, and waits until
  // the worker is linked, the code expires, or Ctrl-C (which cancels the pairing).
  int link() {
    auto first = snapshot();
    if (!first) return 1;
    useTexts(*first);
    // An existing link is a success: the owner is shown and no new pairing starts.
    if (boolean(*first, "linked")) {
      std::fprintf(out_, "%s\n", cat_.T("link.linked", "owner", support::text(at(*first, "config"), "owner")).c_str());
      return 0;
    }
    auto p = result("StartLink");
    if (!p) return 1;
    std::string code = support::text(*p, "code");
    std::fprintf(out_, "%s\n", cat_.T("cli.link_open", "url", support::text(*p, "url"), "code", code).c_str());
    std::fprintf(out_, "%s\n", cat_.T("cli.link_wait").c_str());
    // The code must be visible before the wait begins, and output sent to a pipe could otherwise
    // stay in the buffer.
    std::fflush(out_);

    Interrupts interrupts;
    // Failure is the default. Only a completed link and an interrupt change it, so the other exits
    // from the loop return 1.
    int rc = 1;
    for (;;) {
      // Also sets the pace: one snapshot a second. On an interrupt the reply to CancelLink is
      // ignored, so a worker that has gone does not change the outcome; 130 is the shell
      // convention of 128 plus signal 2.
      if (interrupts.wait(std::chrono::seconds(1))) {
        (void)call("CancelLink");
        std::fprintf(err_, "%s\n", cat_.T("link.none").c_str());
        rc = 130;
        break;
      }
      auto snap = snapshot();
      if (!snap) break;
      // Tested before the pairing, so that a snapshot that is linked but has no pairing object
      // counts as success and not as a cancellation.
      if (boolean(*snap, "linked")) {
        std::fprintf(out_, "%s\n", cat_.T("link.linked", "owner", support::text(at(*snap, "config"), "owner")).c_str());
        rc = 0;
        break;
      }
      const Json& pairing = at(*snap, "pairing");
      std::string error = support::text(pairing, "error");
      // Expiry has its own catalog text; other pairing errors are printed as received.
      if (error == "expired") {
        std::fprintf(err_, "%s\n", cat_.T("link.expired").c_str());
        break;
      }
      if (!error.empty()) {
        std::fprintf(err_, "%s\n", error.c_str());
        break;
      }
      if (!pairing.is_object()) break;  // cancelled from the window
    }
    return rc;
  }

  // Both streams belong to the caller and are not closed here.
  std::FILE* out_;
  std::FILE* err_;
  i18n::Catalog cat_;
  std::string dir_;
  RunningBridge bridge_;
  net::Client http_{std::chrono::seconds(30)};
};

}  // namespace

// The match is exact and case-sensitive. Check a name here before passing it to runCommand, which
// does not reject unknown ones.
bool isCommand(const std::string& arg) {
  return std::find(kCommands.begin(), kCommands.end(), arg) != kCommands.end();
}

int runCommand(const std::string& command, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Cli cli(out, err);
  return cli.run(command, args);
}

}  // namespace brisvane::app
