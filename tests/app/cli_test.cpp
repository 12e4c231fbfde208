// The terminal commands against a running worker (the built program) and the site fake.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdio>
#include <fstream>
#include <random>

#include "app/bridge.hpp"
#include "app/cli.hpp"
#include "support/bridge_address.hpp"
#include "support/json.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/process.hpp"
#include "testsupport/site.hpp"
#include "testsupport/tempdir.hpp"
#include "worker.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

using apptest::kProgram;

// What a finished command leaves behind: its exit code and the two streams kept apart, since the
// tests also check which stream a text went to.
struct Ran {
  int code;
  std::string out, err;
};

// A stream a command writes to, read back afterwards: a file of the temporary folder (the C
// runtime of Windows has no memory streams).
class Captured {
 public:
  // One command needs two files at once; the random number separates processes and the count
  // separates the files within one. The "b" in the mode keeps line ends as written, since Windows
  // would otherwise store "\n" as two characters.
  Captured() {
    path_ = std::filesystem::temp_directory_path() /
            ("brisvane-cli-" + std::to_string(std::random_device{}()) + std::to_string(++count_));
    file_ = std::fopen(path_.string().c_str(), "w+b");
  }
  // The file is closed before it is removed, because Windows normally does not delete a file that
  // is open. The error code keeps remove from throwing out of the destructor.
  ~Captured() {
    if (file_) std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would close the same FILE a second time and remove a file still in use.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() const { return file_; }
  // The text is read back through the path and not through file_, so whatever is still in the
  // stream's buffer has to be flushed first.
  std::string text() const {
    std::fflush(file_);
    return apptest::slurp(path_);
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// Runs a command in this process, as `brisvane-worker <cmd> <args>` would.
Ran command(const std::string& cmd, const std::vector<std::string>& args = {}) {
  // Both captures live until the return value has been built, so the texts are read before the
  // files disappear. A code of -1 means that the command was not run at all.
  Captured out, err;
  if (!out.file() || !err.file()) return Ran{-1, "", "no capture file"};
  int code = app::runCommand(cmd, args, out.file(), err.file());
  return Ran{code, out.text(), err.text()};
}

// The worker is a separate process while the commands run inside the test; they find each other
// through the address file in the shared data folder. The worker is declared last, so it is
// destroyed before the site and the folder it uses.
class Cli : public ::testing::Test {
 protected:
  testsupport::TempDataDir dir;  // sets BRISVANE_WORKER_DIR for the commands too
  testsupport::FakeSite site;
  std::optional<testsupport::ChildProcess> worker;

  // Writes a configuration without a token, so the worker starts unlinked. Both service addresses
  // are set explicitly, so that a ComfyUI or Ollama running on the developer's machine at its
  // usual address is not detected.
  void start(const std::string& lang = "en") {
    std::ofstream(dir.path() / "worker.json")
        << R"({"lang": ")" << lang << R"(", "server_url": ")" << site.url() << R"(", "comfy_url": "http://127.0.0.1:9",
              "ollama_url": "http://127.0.0.1:9"})";
    // The child is given the data folder explicitly, the same one the commands use.
    worker.emplace(kProgram, std::vector<std::string>{"--headless"},
                   std::vector<std::pair<std::string, std::string>>{{"BRISVANE_WORKER_DIR", dir.path().string()}});
    ASSERT_TRUE(apptest::up(dir.path())) << worker->output();
  }
};

TEST_F(Cli, NoWorkerRunning) {
  // Without a worker these commands fail alike: code 1, nothing on standard output, and an error
  // naming the data folder that was looked at.
  for (const char* cmd : {"status", "pause", "resume", "link", "unlink", "jobs", "open", "diagnostics"}) {
    auto r = command(cmd);
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find("Aucun client Brisvane ne tourne pour le dossier de données " + dir.path().string()),
              std::string::npos)
        << cmd << ": " << r.err;
  }
  // A stale address file from a worker that died is not a running worker.
  std::ofstream(support::BridgeAddress::file(dir.path())) << "http://127.0.0.1:9/#abc\n";
  EXPECT_EQ(command("status").code, 1);
  // Usage errors.
  EXPECT_EQ(command("status", {"--bogus"}).code, 2);
  // Options belong to their command: --json is known to status but not to pause. diagnostics takes
  // at most one argument, the file to write.
  EXPECT_EQ(command("pause", {"--json"}).code, 2);
  EXPECT_EQ(command("diagnostics", {"one", "two"}).code, 2);

  // A timed pause's value is read before any worker is asked: bad ones exit with 2 and say why.
  const struct {
    std::vector<std::string> args;
    // 1 means that the value was accepted and only the worker is missing; 2 means that the value
    // or option itself was refused.
    int code;
    const char* says;  // on standard error
  } timed[] = {
      {{"--for", "2h"}, 1, "Aucun client"},         {{"--for=90m"}, 1, "Aucun client"},
      {{"--until", "08:00"}, 1, "Aucun client"},    {{"--until=8:30"}, 1, "Aucun client"},
      {{"--for", "1h30"}, 1, "Aucun client"},       {{"--for", "0h"}, 2, "« 0h » n’est pas une durée"},
      {{"--for", "2 days"}, 2, "n’est pas une durée"}, {{"--for", "200h"}, 2, "7 jours au plus"},
      {{"--for"}, 2, "« … » n’est pas une durée"},    {{"--until", "25:00"}, 2, "« 25:00 » n’est pas une heure"},
      {{"--until", "8h"}, 2, "n’est pas une heure"}, {{"--for", "2h", "--until", "08:00"}, 2, "option inconnue"},
      {{"--later", "2h"}, 2, "option inconnue"},
  };
  // The accepted forms include minutes alone (90m), hours with minutes (1h30) and a one-digit hour
  // (8:30). 200h is refused because seven days are 168 hours, and --for cannot be combined with
  // --until.
  for (const auto& t : timed) {
    auto r = command("pause", t.args);
    EXPECT_EQ(r.code, t.code) << t.args[0];
    EXPECT_NE(r.err.find(t.says), std::string::npos) << t.args[0] << ": " << r.err;
  }
  EXPECT_EQ(command("resume", {"--for", "2h"}).code, 2);
}

TEST_F(Cli, StatusPauseResumeJobsOpen) {
  start();
  // The first verdict comes with the first detection, just after the start.
  Ran s;
  EXPECT_TRUE(testsupport::eventually([&] {
    // The last answer stays in s for the checks below. A failing command ends the wait at once, so
    // its error is reported without waiting for the time limit.
    s = command("status");
    return s.code != 0 || s.out.find("State: …") == std::string::npos;
  })) << s.out;
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("State: Nothing is lent for now"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Jobs: none running"), std::string::npos) << s.out;

  auto p = command("pause");
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "Paused\n");
  auto js = command("status", {"--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  auto j = Json::parse(js.out);
  EXPECT_EQ(j["paused"], true);
  EXPECT_EQ(j["ready"], false);
  // The JSON form gives the reason as a fixed word, whereas the plain form above prints a sentence
  // in the worker's language.
  EXPECT_EQ(j["reason"], "paused");
  EXPECT_EQ(j["linked"], false);
  EXPECT_TRUE(j["jobs"].is_array());
  for (const char* k : {"version", "owner", "hub"}) EXPECT_TRUE(j[k].is_string()) << k;

  // A timed pause says until when and how long is left; "resume" ends it.
  auto t = command("pause", {"--for", "2h"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out.rfind("Paused until ", 0), 0u) << t.out;
  EXPECT_NE(t.out.find(" left)\n"), std::string::npos) << t.out;
  // Time passes between setting the pause and printing it, so the remaining time may already have
  // dropped from 2 h to 1 h 59 min.
  EXPECT_TRUE(t.out.find("(2 h left)") != std::string::npos || t.out.find("(1 h 59 min left)") != std::string::npos)
      << t.out;
  j = Json::parse(command("status", {"--json"}).out);
  EXPECT_EQ(j["reason"], "snoozed");
  // The timed pause replaced the endless one set before it: the reason is now "snoozed", and
  // paused is false again.
  EXPECT_EQ(j["paused"], false);

  auto r = command("resume");
  ASSERT_EQ(r.code, 0) << r.err;
  // resume prints the state that results. The pause is over, but nothing was detected, so there is
  // still nothing to lend.
  EXPECT_EQ(r.out, "Nothing is lent for now\n");
  EXPECT_EQ(command("jobs").out, "No jobs yet.\n");

  auto o = command("open");
  ASSERT_EQ(o.code, 0);
  // The address holds no spaces, so reading a single word takes the whole line without its line
  // end.
  std::string line;
  { std::ifstream(support::BridgeAddress::file(dir.path())) >> line; }
  EXPECT_NE(o.out.find(line), std::string::npos) << o.out;  // the address with its secret, on the terminal
  EXPECT_NE(o.out.find("ssh -L"), std::string::npos);
  const std::string secret = line.substr(line.find('#') + 1);
  EXPECT_EQ(worker->output().find(secret), std::string::npos);  // never in the log

  // The report for support, on the terminal or into a file of the user's only; never the secret.
  auto shown = command("diagnostics");
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("rapport de diagnostic"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("== journal"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find(secret), std::string::npos);
  const auto file = dir.path() / "rapport.txt";
  auto written = command("diagnostics", {file.string()});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(written.out, "Report written to " + file.string() + "\n");
  const std::string report = apptest::slurp(file);
  EXPECT_NE(report.find("version "), std::string::npos) << report;
  EXPECT_EQ(report.find(secret), std::string::npos);
#ifndef _WIN32
  // The mask keeps the permission bits alone; they must be exactly read and write for the owner,
  // with nothing for the group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(Cli, LinkWaitsForTheConfirmationThenUnlink) {
  // Short polling keeps the wait brief. The answer is set before the worker starts, so the first
  // poll already finds the approval.
  site.interval = 1;
  site.pollAnswers("approved");
  start("fr-CA");
  auto l = command("link");
  ASSERT_EQ(l.code, 0) << l.out << l.err;
  EXPECT_NE(l.out.find("ABCD-1234"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("Ann"), std::string::npos) << l.out;
  // The user needs the short code only; the device code belongs to the exchange between worker and
  // site and must not be printed.
  EXPECT_EQ(l.out.find(site.deviceCode), std::string::npos);
  auto j = Json::parse(command("status", {"--json"}).out);
  EXPECT_EQ(j["linked"], true);
  EXPECT_EQ(j["owner"], "Ann");
  // Set before unlink runs, so that the site fake recognises the token the linked worker now uses.
  site.expectToken("tok-approved");
  auto u = command("unlink");
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(Json::parse(command("status", {"--json"}).out)["linked"], false);

  // An expired code ends the wait with exit 1.
  site.pollAnswers("expired");
  auto e = command("link");
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("expiré"), std::string::npos) << e.err;
}

// Whoever listens on the address of ui-url: a command sends the secret only to the worker that
// proves it holds the secret too (whatever answers otherwise, the worker of another user
// included, is "no worker running"); it reaches the worker past any proxy; and the worker's
// texts reach the terminal with their control characters escaped.
TEST(CliPeer, OnlyTheProvenWorkerGetsTheSecretAndItsTextsAreEscaped) {
  // Who answers at the address: the right worker, a listener without a proof route, one that
  // returns 64 zeros, or a worker whose proof is computed correctly but from another secret.
  enum class Peer { worker, silent, guesser, otherUser };
  // One run of a command: who listens, the environment, and what must come out. The texts in
  // outHas are the escaped forms, so "\\x1b" there is four printed characters, not an escape
  // character.
  struct Case {
    const char* name;
    Peer peer;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cmd;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> outHas;
  };
  const std::string proxied = "proxy";  // stands for the proxy's address below
  const Case cases[] = {
      {"a listener that knows nothing of proofs", Peer::silent, {}, "status", {}, 1, {}},
      {"a listener that makes up a proof", Peer::guesser, {}, "link", {}, 1, {}},
      {"another user's worker, proving its own secret", Peer::otherUser, {}, "pause", {}, 1, {}},
      {"another user's worker, open", Peer::otherUser, {}, "open", {}, 1, {}},
      {"http_proxy set", Peer::worker, {{"http_proxy", proxied}}, "pause", {}, 0, {"Paused\\x1b[5m"}},
      {"all_proxy set", Peer::worker, {{"all_proxy", proxied}}, "status", {}, 0, {}},
      {"ALL_PROXY set", Peer::worker, {{"ALL_PROXY", proxied}}, "jobs", {}, 0, {}},
      {"HTTP_PROXY and HTTPS_PROXY set", Peer::worker, {{"HTTP_PROXY", proxied}, {"HTTPS_PROXY", proxied}}, "open",
       {}, 0, {"#the-secret"}},
      {"controls in a job's model and error", Peer::worker, {}, "jobs", {}, 0,
       {"m\\x1b]0;pwned\\x07", "e\\x1b[2J\\u009b31m\\x7f\\n"}},
      {"a job refused for the owner's refused words, in the catalog's words", Peer::worker, {}, "jobs", {}, 0,
       {"failed: refused by this lender"}},
      {"controls in the worker's catalog", Peer::worker, {}, "status", {}, 0, {"Paused\\x1b[5m", "\\x1b[2J"}},
      {"controls in the status as JSON", Peer::worker, {}, "status", {"--json"}, 0,
       {"\\u001b]0;", "\\u007f", "\\u0085"}},
      {"controls in a pairing code", Peer::worker, {}, "link", {}, 1, {"C\\x1bc"}},
  };
  const std::string secret = "the-secret";
  // The machine's own exceptions would hide a proxy that is used.
  testsupport::ScopedEnv noProxy("no_proxy", ""), noProxyUpper("NO_PROXY", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder and fresh servers, so the requests recorded below belong to
    // this case alone.
    testsupport::TempDataDir dir;
    testsupport::HttpServer listener, proxy;
    // The proxy answers whatever it is asked, so a command that wrongly used it would leave a
    // recorded request behind.
    proxy.route("GET", "*", [](const testsupport::HttpRequest&) { return testsupport::HttpReply::json("{}"); });
    proxy.route("POST", "*", [](const testsupport::HttpRequest&) { return testsupport::HttpReply::json("{}"); });
    listener.route("POST", "/api/proof", [&](const testsupport::HttpRequest& req) {
      std::string nonce = support::text(support::parseJson(req.body).value_or(Json()), "nonce");
      switch (c.peer) {
        case Peer::worker: return testsupport::HttpReply::json(Json{{"proof", app::bridgeProof(secret, nonce)}}.dump());
        case Peer::otherUser:
          return testsupport::HttpReply::json(Json{{"proof", app::bridgeProof("their-secret", nonce)}}.dump());
        case Peer::guesser: return testsupport::HttpReply::json(Json{{"proof", std::string(64, '0')}}.dump());
        case Peer::silent: break;
      }
      return testsupport::HttpReply::json(R"({"error":"not found"})", 404);
    });
    // Control characters are planted in the version, the owner, the catalog and a job. In UTF-8,
    // c2 85 and c2 9b are the C1 controls U+0085 and U+009B. The error's literal is split before
    // "31m" because a hex escape takes as many hex digits as follow and would swallow the 31.
    Json snapshot = {
        {"version", "1\x1b]0;v\x07"},
        {"lending", {{"ready", false}, {"reason", "paused"}}},
        {"config", {{"paused", true}, {"owner", "Ann\x7f\xc2\x85"}}},
        {"linked", false},
        {"texts",
         {{"state.paused", "Paused\x1b[5m"},
          {"cli.hub", "Hub\x1b[2J"},
          {"link.none", "Not linked"},
          {"cap.text", "Text"},
          {"job.failed", "failed: {msg}"},
          {"job.refused", "refused by this lender"},
          {"cli.link_open", "Open {url} and confirm {code}"}}},
        {"jobs",
         Json::array({{{"id", 1}, {"capability", "text"}, {"status", "failed"}, {"model", "m\x1b]0;pwned\x07"},
                       {"error", "e\x1b[2J\xc2\x9b" "31m\x7f\n"}},
                      {{"id", 2}, {"capability", "audio"}, {"status", "failed"}, {"error", "refusé par ce prêteur"}}})},
    };
    const std::string snapshotText = Json{{"result", snapshot}}.dump();
    // The snapshot is the same however often it is asked for, with linked false. The link command
    // therefore shows the code, escaped, but ends with 1.
    listener.route("POST", "/api/call/*", [&](const testsupport::HttpRequest& req) {
      if (req.path == "/api/call/Snapshot") return testsupport::HttpReply::json(snapshotText);
      if (req.path == "/api/call/StartLink")
        return testsupport::HttpReply::json(R"({"result":{"code":"C\u001bc","url":"http://x/\u001b]0;t\u0007"}})");
      return testsupport::HttpReply::json(R"({"result":null})");
    });
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [k, v] : c.env)
      env.push_back(std::make_unique<testsupport::ScopedEnv>(k, v == proxied ? proxy.url() : v));
    // Written by hand in the form the worker uses: the address, "/#" and the secret on one line.
    std::ofstream(support::BridgeAddress::file(dir.path())) << listener.url() << "/#" << secret << "\n";

    auto r = command(c.cmd, c.args);
    // The proxy variables apply only while the command runs; they are taken back before the
    // checks.
    env.clear();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& want : c.outHas) EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;
    // Holds for each case: with a proxy variable set, the command must still have gone to the
    // listener directly.
    EXPECT_TRUE(proxy.requests().empty());
    // An unproven peer is treated exactly like an absent worker: nothing on standard output and
    // the usual message on the other stream.
    if (c.peer != Peer::worker) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Aucun client Brisvane ne tourne pour le dossier de données"), std::string::npos) << r.err;
    }
    // An unproven peer may see requests for the proof only, and the secret must not appear in
    // their target, body or headers. The proven worker is skipped, since it is meant to receive
    // the secret.
    for (const auto& req : listener.requests()) {
      if (c.peer == Peer::worker) continue;
      EXPECT_EQ(req.path, "/api/proof");
      EXPECT_EQ(req.target.find(secret), std::string::npos);
      EXPECT_EQ(req.body.find(secret), std::string::npos);
      for (const auto& [k, v] : req.headers) EXPECT_EQ(v.find(secret), std::string::npos) << k;
    }
    // Nothing the terminal acts on: no control character but the line ends, no C1 control.
    for (const std::string* text : {&r.out, &r.err}) {
      // Bytes from 0x80 up pass here, because accented letters in UTF-8 consist of them. The C1
      // controls are therefore looked for separately, as two-byte sequences.
      for (unsigned char ch : *text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << static_cast<int>(ch);
      EXPECT_EQ(text->find("\xc2\x85"), std::string::npos);
      EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos);
    }
    // In this table only the --json case has arguments, so only its output is parsed.
    if (!c.args.empty()) {
      auto j = support::parseJson(r.out);
      ASSERT_TRUE(j) << r.out;
      EXPECT_EQ(support::text(*j, "owner"), "Ann\x7f\xc2\x85");  // escaped, yet the same text
    }
  }
}

TEST(Program, CommandLineConventions) {
  testsupport::TempDataDir dir;
  {
    // output() is expected to be empty because the help goes to standard output; the checks below
    // find usage errors in it.
    testsupport::ChildProcess help(kProgram, {"--help"});
    EXPECT_EQ(help.waitExit(30s), 0);
    EXPECT_EQ(help.output(), "");  // on stdout
  }
  {
    // An option that needs a value and has none is a usage error, and the message names the
    // option.
    testsupport::ChildProcess missing(kProgram, {"--headless", "--ui-port"});
    EXPECT_EQ(missing.waitExit(30s), 2);
    EXPECT_NE(missing.output().find("--ui-port"), std::string::npos) << missing.output();
  }
  // A word that is no command (a typo) is refused with the usage: no second worker starts.
  for (const char* word : {"diagnostic", "stauts"}) {
    testsupport::ChildProcess typo(kProgram, {word}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
    EXPECT_EQ(typo.waitExit(30s), 2) << word;
    EXPECT_NE(typo.output().find(std::string("unknown command '") + word + "'"), std::string::npos) << typo.output();
    EXPECT_NE(typo.output().find("Usage: brisvane-worker"), std::string::npos) << typo.output();
    // A worker that had started would have written its address file, so its absence shows that
    // none did.
    EXPECT_FALSE(std::filesystem::exists(support::BridgeAddress::file(dir.path()))) << word;
  }
  // An unknown option is named on stderr and the program runs; SIGHUP (a closed terminal)
  // ends it cleanly, and on Windows the window's Quit.
  testsupport::ChildProcess p(kProgram, {"--headless", "--frobnicate"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  // Unlike an unknown word, an unknown option does not stop the program: it comes up as usual and
  // only mentions the option.
  ASSERT_TRUE(apptest::up(dir.path())) << p.output();
  EXPECT_TRUE(p.waitForLine("unknown option '--frobnicate'", 30s)) << p.output();
#ifdef _WIN32
  ASSERT_TRUE(apptest::quit(dir.path())) << p.output();
#else
  p.signal(SIGHUP);
#endif
  EXPECT_EQ(p.waitExit(30s), 0) << p.output();
  // A clean end removes the address file, so later commands do not find the address of a worker
  // that is gone.
  EXPECT_FALSE(std::filesystem::exists(support::BridgeAddress::file(dir.path())));
}

}  // namespace
