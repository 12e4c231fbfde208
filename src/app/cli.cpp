#include "app/cli.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <sstream>

#include "agent/agent.hpp"
#include "agent/intake.hpp"
#include "app/bridge.hpp"
#include "app/platform.hpp"
#include "app/reason.hpp"
#include "state/state.hpp"
#include "config/config.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "support/bridge_address.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::app {

namespace {

using support::Json;

constexpr std::array<std::string_view, 8> kCommands{"status", "pause",  "resume", "link",
                                                    "unlink", "jobs", "open", "diagnostics"};

// Text as it may reach a terminal: the controls a terminal acts on (C0, DEL, C1) and bytes
// that are not UTF-8 become visible escapes, so that the worker's texts (a job's model or
// error, the catalog it sends) cannot move the cursor, retitle the window or clear the screen.
// In JSON text (json), the escapes are JSON's own: the text stays the same document.
std::string printable(std::string_view s, bool json = false) {
  std::string out;
  out.reserve(s.size());
  auto hex = [&](const char* form, unsigned v) { out += support::format(form, v); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (json && (c < 0x20 || c == 0x7f)) hex("\\u%04x", c);
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7f) hex("\\x%02x", c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
    std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    unsigned cp = n == 2 ? c & 0x1fu : n == 3 ? c & 0x0fu : c & 0x07u;
    for (std::size_t k = 1; n && k < n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) n = 0;
      else cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
    }
    bool shortest = n == 2 || (n == 3 && cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) ||
                    (n == 4 && cp >= 0x10000 && cp <= 0x10ffff);
    if (!n || !shortest) {
      if (json) out += "\\ufffd";
      else hex("\\x%02x", c);
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      hex("\\u%04x", cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// One line of output: the text with its controls escaped, then the line end.
void say(std::FILE* f, std::string_view text) { std::fprintf(f, "%s\n", printable(text).c_str()); }

// A text of several lines, each one printable.
void sayLines(std::FILE* f, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    say(f, text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Equal without telling where two texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

  int run(const std::string& cmd, const std::vector<std::string>& args) {
    bool json = false;
    std::string file, how, value;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a == "--json" && cmd == "status") {
        json = true;
      } else if (cmd == "diagnostics" && file.empty() && !a.empty() && a[0] != '-') {
        file = a;
      } else if (auto timed = timedPause(cmd, a); timed && how.empty()) {
        // --for 2h, --for=2h, --until 08:00, --until=08:00
        how = *timed;
        if (auto eq = a.find('='); eq != std::string::npos) value = a.substr(eq + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else return badPause(how, "");
        if (!state::SnoozeEnd(how, value, std::chrono::system_clock::now())) return badPause(how, value);
      } else {
        return usage(cmd, a);
      }
    }
    if (!connect()) return notRunning();
    if (cmd == "status") return status(json);
    if (cmd == "pause" && !how.empty()) return snooze(how, value);
    if (cmd == "pause" || cmd == "resume") return setPaused(cmd == "pause");
    if (cmd == "link") return link();
    if (cmd == "unlink") return unlink();
    if (cmd == "jobs") return jobs();
    if (cmd == "diagnostics") return diagnostics(file);
    return open();
  }

 private:
  int usage(const std::string& cmd, const std::string& arg) {
    say(err_, "brisvane-worker " + cmd + " : option inconnue " + arg);
    return 2;
  }

  // "for" or "until" when a is a timed pause's option of the pause command.
  static std::optional<std::string> timedPause(const std::string& cmd, const std::string& a) {
    if (cmd != "pause") return std::nullopt;
    for (const char* how : {"for", "until"}) {
      const std::string opt = std::string("--") + how;
      if (a == opt || a.starts_with(opt + "=")) return how;
    }
    return std::nullopt;
  }

  int badPause(const std::string& how, const std::string& value) {
    say(err_, cat_.T(how == "for" ? "cli.snooze_for" : "cli.snooze_until", "value", value.empty() ? "…" : value));
    return 2;
  }

  int notRunning() {
    say(err_, cat_.T("cli.not_running", "dir", dir_));
    return 1;
  }

  bool connect() {
    if (dir_.empty()) return false;
    auto address = support::BridgeAddress::read(support::utf8Path(dir_));
    if (!address) return false;
    bridge_ = std::move(*address);
    // A file left by a worker that died is not a running worker, and whoever listens on its
    // port now (another user, another program) never sees the secret: the worker first
    // proves it holds the secret too.
    return proven();
  }

  // The listener answers a fresh nonce with the MAC only the holder of the secret can give.
  bool proven() {
    auto nonce = crypto::randomBytes(32);
    if (!nonce) return false;
    const std::string hexNonce = support::hexEncode(*nonce);
    net::Request req = net::jsonPost(bridge_.base + "api/proof", Json{{"nonce", hexNonce}});
    req.maxBody = 4096;
    auto r = http_.Do(support::Token(), req);
    if (!r || r->status != 200) return false;
    auto body = support::parseJson(r->body);
    if (!body) return false;
    const std::string want = bridgeProof(bridge_.token, hexNonce);
    return !want.empty() && sameSecret(support::text(*body, "proof"), want);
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
    Call c = call(op, args);
    if (!c.reached) {
      notRunning();
      return std::nullopt;
    }
    if (c.status != 200) {
      std::string msg = support::text(c.body, "error");
      say(err_, msg.empty() ? support::format("HTTP %d", c.status) : msg);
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

  std::string stateText(const Json& snap) {
    std::string text = lendingText(cat_, snap, std::chrono::system_clock::now());
    return text.empty() ? "…" : text;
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
      // The worker's refusal for the owner's refused words, in the terminal's language.
      std::string error = support::text(job, "error");
      if (error == agent::kRefusedMessage) error = cat_.T("job.refused");
      else if (error == agent::kOwnerBackMessage) error = cat_.T("job.owner_back");
      line += "  " + cat_.T("job.failed", "msg", error);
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
    Json running = Json::array();
    if (at(*snap, "jobs").is_array())
      for (const auto& j : at(*snap, "jobs"))
        if (support::text(j, "status") == "running") running.push_back(j);
    if (json) {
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
      // The writer escapes C0 controls but leaves DEL and C1 controls as they are.
      std::fprintf(out_, "%s\n", printable(support::dumpJson(o), true).c_str());
      return 0;
    }
    say(out_, cat_.T("cli.state") + " " + stateText(*snap));
    say(out_, cat_.T("cli.hub") + " " + hubText(*snap));
    if (running.empty()) {
      say(out_, cat_.T("cli.jobs") + " " + cat_.T("cli.jobs_none"));
    } else {
      say(out_, cat_.T("cli.jobs"));
      for (const auto& j : running) say(out_, "  " + jobLine(j));
    }
    return 0;
  }

  int setPaused(bool on) {
    if (!result("SetPaused", Json::array({on}))) return 1;
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    say(out_, stateText(*snap));
    return 0;
  }

  int snooze(const std::string& how, const std::string& value) {
    if (!result("Snooze", Json::array({how, value}))) return 1;
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    say(out_, stateText(*snap));
    return 0;
  }

  int jobs() {
    auto snap = snapshot();
    if (!snap) return 1;
    useTexts(*snap);
    const Json& all = at(*snap, "jobs");
    if (!all.is_array() || all.empty()) {
      say(out_, cat_.T("ui.history.none"));
      return 0;
    }
    for (const auto& j : all) say(out_, jobLine(j));
    return 0;
  }

  // The worker's report for support, into file (written whole, readable by the user only) or
  // onto the terminal.
  int diagnostics(const std::string& file) {
    auto report = result("Diagnostics");
    if (!report) return 1;
    if (!report->is_string()) {
      notRunning();
      return 1;
    }
    const std::string text = report->get<std::string>();
    if (file.empty()) {
      sayLines(out_, text);
      return 0;
    }
    if (auto snap = snapshot()) useTexts(*snap);
    if (auto w = support::writeFileAtomic(support::utf8Path(file), text); !w) {
      say(err_, w.error().msg);
      return 1;
    }
    say(out_, cat_.T("cli.diagnostics_written", "file", file));
    return 0;
  }

  int unlink() {
    if (!result("Unlink")) return 1;
    auto snap = snapshot();
    if (snap) useTexts(*snap);
    say(out_, cat_.T("link.none"));
    return 0;
  }

  int open() {
    if (auto snap = snapshot()) useTexts(*snap);
    say(out_, cat_.T("cli.open"));
    say(out_, "  " + bridge_.url());
    std::string host = agent::hostName();
    say(out_, cat_.T("cli.tunnel"));
    say(out_, support::format("  ssh -L %d:127.0.0.1:%d %s", bridge_.port, bridge_.port,
                              host.empty() ? "HOST" : host.c_str()));
    return 0;
  }

  // Starts pairing, shows the code and the address to open on any device, and waits until
  // the worker is linked, the code expires, or Ctrl-C (which cancels the pairing).
  int link() {
    auto first = snapshot();
    if (!first) return 1;
    useTexts(*first);
    if (boolean(*first, "linked")) {
      say(out_, cat_.T("link.linked", "owner", support::text(at(*first, "config"), "owner")));
      return 0;
    }
    auto p = result("StartLink");
    if (!p) return 1;
    std::string code = support::text(*p, "code");
    say(out_, cat_.T("cli.link_open", "url", support::text(*p, "url"), "code", code));
    say(out_, cat_.T("cli.link_wait"));
    std::fflush(out_);

    Interrupts interrupts;
    int rc = 1;
    for (;;) {
      if (interrupts.wait(std::chrono::seconds(1))) {
        (void)call("CancelLink");
        say(err_, cat_.T("link.none"));
        rc = 130;
        break;
      }
      auto snap = snapshot();
      if (!snap) break;
      if (boolean(*snap, "linked")) {
        say(out_, cat_.T("link.linked", "owner", support::text(at(*snap, "config"), "owner")));
        rc = 0;
        break;
      }
      const Json& pairing = at(*snap, "pairing");
      std::string error = support::text(pairing, "error");
      if (error == "expired") {
        say(err_, cat_.T("link.expired"));
        break;
      }
      if (!error.empty()) {
        say(err_, error);
        break;
      }
      if (!pairing.is_object()) break;  // cancelled from the window
    }
    return rc;
  }

  std::FILE* out_;
  std::FILE* err_;
  i18n::Catalog cat_;
  std::string dir_;
  support::BridgeAddress bridge_;  // the running worker's, read from its address file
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
