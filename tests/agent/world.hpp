/*
 * Runs a real agent in a temporary folder, with local fakes in place of the services it talks to.
 * The constructor prepares the fakes and default options; a test then changes opts, callbacks or
 * version, calls writeConfig, and only then start, which builds the agent from them and does not
 * write worker.json itself. The root token given to the agent is what ends it.
 */
#pragma once
// A linked agent wired to fakes of the hub, the site and Ollama.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/agent.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/hub.hpp"
#include "testsupport/site.hpp"
#include "testsupport/tempdir.hpp"

namespace brisvane::testworld {

using namespace std::chrono_literals;

using testsupport::eventually;

// No GPU, and only "text" is offered although llava:7b can also see; tests add what else they
// need.
inline detect::Report textMachine() {
  detect::Report r;
  r.ollama.ok = true;
  r.ollama.models = {{"qwen3:4b", 2'500'000'000, "", "", {"completion"}, false, 0},
                     {"llava:7b", 4'700'000'000, "", "", {"completion", "vision"}, false, 0}};
  r.capabilities = {{"text", true, {"qwen3:4b", "llava:7b"}, {}, {}}};
  return r;
}

// A text job for qwen3:4b.
inline const std::string kText = R"({"model":"qwen3:4b","prompt":"Raconte"})";

// The failure the hub received for job id, if any.
inline std::optional<protocol::Failed> failedFor(testsupport::FakeHub& hub, std::int64_t id) {
  // Messages that do not decode are skipped, and the first match wins.
  for (const auto& m : hub.received("failed")) {
    auto f = protocol::decode<protocol::Failed>(m.data);
    if (f && f->id == id) return *f;
  }
  return std::nullopt;
}

struct World {
  testsupport::TempDataDir dir;
  testsupport::FakeHub hub;
  testsupport::FakeSite site;
  testsupport::FakeOllama ollama;
  support::Token root = support::Token().child();
  // Null until start, hence the test in the destructor.
  std::shared_ptr<agent::Agent> agent;
  agent::Options opts;
  agent::Callbacks callbacks;
  // With "dev" the agent makes no update checks, so update tests set a real version.
  std::string version = "dev";

  World() {
    // The same token that writeConfig puts in worker.json for a linked agent.
    hub.expectToken("tok-1");
    hub.autoWelcome(protocol::Welcome{7, "Ann", "", ""});
    site.expectToken("tok-1");
    // Leaves one detection, at the start, unless a test shortens this or asks for another.
    opts.detectEvery = std::chrono::hours(1);
    opts.detect = [](const support::Token&, const std::string&, const std::string&) { return textMachine(); };
    // Whatever wait is asked for, 50 ms is given, which keeps reconnections short.
    opts.hubSleeper = [](std::chrono::milliseconds) { return std::chrono::milliseconds(50); };
  }
  ~World() {
    // Cancel, then wait, while the fakes still exist: they are destroyed after this body.
    root.cancel();
    if (agent) agent->Wait();
  }
  // extra: more members for worker.json (a JSON fragment starting with a comma, or empty).
  void writeConfig(bool linked, const std::string& extra = "") {
    std::string cfg = "{\"server_url\": \"" + site.url() + "\", \"ollama_url\": \"" + ollama.url() +
                      "\", \"exposed\": {\"text\": true}, \"ollama_models\": [\"qwen3:4b\", \"llava:7b\"]";
    // An unlinked agent gets neither token nor hub address.
    if (linked) cfg += ", \"token\": \"tok-1\", \"hub_url\": \"" + hub.url() + "\"";
    cfg += extra + "}";
    std::ofstream(dir.path() / "worker.json") << cfg;
  }
  void start() {
    agent = agent::Agent::New(version, opts, callbacks);
    agent->Start(root);
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void startOnline() {
    start();
    ASSERT_TRUE(eventually([&] { return agent->view().hub.state == hubconn::State::Online; })) << hubconn::toText(agent->view().hub.state);
    ASSERT_TRUE(eventually([&] { return agent->view().lending.ready; }));
  }
  void sendJob(std::int64_t id, const std::string& capability, const std::string& params, bool mine = false) {
    protocol::Job j{id, capability, params, "Bob", mine};
    ASSERT_TRUE(hub.send(protocol::Encode("job", j)));
  }
  // worker.json must exist. Read afresh on each call, so it shows what the agent has since
  // rewritten.
  std::string config() { return **support::readFile(dir.path() / "worker.json"); }
};

}  // namespace brisvane::testworld
