// The diagnostics report tells what the worker knows of itself and keeps every secret out:
// each one is planted where it could show (worker.json's fields, the log, a job, the hub's
// welcome, the pairing, the allowed accounts) and looked for in the report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/diagnostics.hpp"

using namespace brisvane;

namespace {

// The label is streamed into the failure message, so a leak names the secret that got through as
// well as its value.
struct Planted {
  const char* what;
  std::string value;
};

TEST(Diagnostics, NoSecretReachesTheReport) {
  // Sixty-four times 'a' is also one long run of hex digits, and it is planted only inside a log
  // line, behind the '#' of the page's address.
  const std::string bridgeSecret(64, 'a');
  const std::vector<Planted> secrets{
      {"site token", "tok-SECRET-4242"},
      {"owner's e-mail", "alice.owner@example.com"},
      {"another e-mail", "bob+dm@example.org"},
      {"pairing code", "K7Q-2PX"},
      {"pairing address", "https://brisvane.example/lier?code=K7Q-2PX"},
      {"allowed account", "Gimli-du-Nord"},
      {"bridge secret", bridgeSecret},
      {"hex token", "0123456789abcdef0123456789ABCDEF"},
      {"refused word", "licorne maudite"},
  };
  app::DiagnosticsInput in;
  in.version = "1.2.3";
  in.buildKind = "linux-amd64-gui";
  in.os = "linux";
  in.host = "atelier";
  in.view.config.token = "tok-SECRET-4242";
  in.view.config.owner = "alice.owner@example.com";
  in.view.config.max_jobs = 3;
  in.view.config.refused_words = {"licorne maudite"};
  in.view.linked = true;
  in.view.hub.welcome.owner = "alice.owner@example.com";
  in.view.pairing = agent::Pairing{"K7Q-2PX", "https://brisvane.example/lier?code=K7Q-2PX", {}, ""};
  in.view.allow = agent::AllowView{};
  // The report may count these two entries ("comptes autorisés : 2") but not name them; both names
  // are among the values searched for.
  in.view.allow->list.entries = {{1, "email", "bob+dm@example.org"}, {2, "pseudo", "Gimli-du-Nord"}};
  agent::JobView job;
  job.id = 7;
  job.capability = "text";
  job.status = agent::JobStatus::Failed;
  // Two secrets sit in the middle of free text here, so leaving out the fields that hold them is
  // not enough.
  job.error = "refusé pour alice.owner@example.com (tok-SECRET-4242)";
  in.view.jobs = {job};
  in.log = {"2027/01/04 10:00:00 hub : jeton tok-SECRET-4242 refusé",
            "2027/01/04 10:00:01 ui: http://127.0.0.1:8000/#" + bridgeSecret,
            "2027/01/04 10:00:02 appairage K7Q-2PX pour bob+dm@example.org",
            "2027/01/04 10:00:03 clé 0123456789abcdef0123456789ABCDEF", "2027/01/04 10:00:04 détection : 1 GPU",
            "2027/01/04 10:00:05 refusé : licorne maudite"};
  // Only the site token is handed over as a known secret. The others have to be kept out by what
  // the view holds or by their shape.
  in.secrets = {"tok-SECRET-4242"};

  const std::string report = app::DiagnosticsReport(in);
  // EXPECT rather than ASSERT, so one run lists every secret that leaked.
  for (const auto& s : secrets) EXPECT_EQ(report.find(s.value), std::string::npos) << s.what << "\n" << report;
  // What support needs is there.
  for (const char* part : {"version 1.2.3 (linux-amd64-gui)", "système linux, hôte atelier", "\"max_jobs\": 3",
                           "comptes autorisés : 2", "appairage en cours", "détection : 1 GPU", "ui: http://127.0.0.1:8000/#",
                           "\"id\": 7", app::kMasked})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
}

TEST(Diagnostics, MaskingKeepsWhatIsNoSecret) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Both sides of the rule: 32 hex digits in a row are masked, while a run of 10 stays, and so
  // does the GPU identifier, whose hyphens cut it into runs of at most 12. An address needs text
  // on both sides of its '@', and the full stop after it survives.
  const Case cases[] = {
      {"a@b.c", "[masqué]"},
      {"écrire à x.y@site.fr.", "écrire à [masqué]."},
      {"pas une adresse: @ seul, user@ ou @host.com", "pas une adresse: @ seul, user@ ou @host.com"},
      {"sha ffffffffffffffffffffffffffffffff fin", "sha [masqué] fin"},
      {"court abcdef0123 reste", "court abcdef0123 reste"},
      {"GPU-1a2b3c4d-0000-1111-2222-333344445555", "GPU-1a2b3c4d-0000-1111-2222-333344445555"},
      {"secret-du-site puis secret-du-site", "[masqué] puis [masqué]"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::maskSecrets(c.in, {"secret-du-site"}), c.out) << c.in;
}

TEST(Diagnostics, ShowsTheRunningJobsAndTheNewestHistory) {
  app::DiagnosticsInput in;
  agent::JobView running;
  // The status keeps its default, and the report must still show this job beside the finished
  // ones.
  running.id = 1000;
  in.view.jobs.push_back(running);
  for (int i = 0; i < 30; ++i) {
    agent::JobView done;
    // Jobs are listed newest first, so ids 100 to 129 run from newest to oldest.
    done.id = 100 + i;
    done.status = agent::JobStatus::Done;
    in.view.jobs.push_back(done);
  }
  const std::string report = app::DiagnosticsReport(in);
  EXPECT_NE(report.find("\"id\": 1000"), std::string::npos);
  // Id 119 is the 20th finished job and the last one shown; 120 is the 21st and is dropped. The
  // running job takes none of the 20 places.
  EXPECT_NE(report.find("\"id\": 119"), std::string::npos);
  EXPECT_EQ(report.find("\"id\": 120"), std::string::npos);
}

}  // namespace
