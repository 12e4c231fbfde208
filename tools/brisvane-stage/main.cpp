// brisvane-stage: the worker on a stage of fakes (site, hub, Ollama, ComfyUI, nvidia-smi),
// driven line by line on standard input, for the page's browser tests and the desktop
// test. The worker starts already linked to the fake site; its log goes to this program's
// standard error. Commands (one per line), each answered by one JSON line on stdout:
//   start [ARG...]        starts the worker with these arguments; answers {"url": ...}
//   stop                  stops it (SIGTERM); answers {"code": N}
//   jobs N SECONDS        sends N text jobs that stream for about SECONDS seconds each
//   allow N MAX           the site's allow list holds N accounts of MAX; the hub tells
//   refuse ENTRY CODE     the site refuses to add ENTRY with CODE
//   gpu TEMP              nvidia-smi gives the GPU this temperature (°C) from now on
//   quit                  stops the worker and this program
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.hpp"
#include "support/bridge_address.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/spawn_posix.hpp"
#include "testsupport/hub.hpp"
#include "testsupport/machine.hpp"
#include "testsupport/site.hpp"

extern char** environ;

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

void answer(const Json& j) {
  std::cout << support::dumpJson(j) << std::endl;
}

void fail(const std::string& why) { answer(Json{{"error", why}}); }

int usage() {
  std::fprintf(stderr, "usage: brisvane-stage --worker PATH --dir DATA_DIR\n");
  return 2;
}

class Worker {
 public:
  bool start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    support::initSpawnAttr(attr);
    int rc = posix_spawn(&pid_, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Exit status (128 + signal when killed), or -1 when it did not end in time.
  int stop(std::chrono::seconds limit) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// The fakes the worker runs against, and the worker.
class Stage {
 public:
  Stage(std::string program, std::filesystem::path dir)
      : program_(std::move(program)), dir_(std::move(dir)), token_("stage-token-" + std::to_string(::getpid())) {
    auto info = testsupport::qwen3Info();
    info["qwen3.attention.value_length"] = 128;
    machine_.ollama.setModels({{"qwen3:4b", 2'497'293'918, "4.0B", "Q4_K_M", {"completion", "tools"}, info},
                               {"gemma3:4b", 3'338'801'804, "4.3B", "Q4_K_M", {"completion", "vision"}, info},
                               // A name holding markup: the page must show it as typed.
                               {"<b>gras</b><img src=x onerror=alert(1)>:1b", 815'319'791, "1B", "Q8_0",
                                {"completion"}, info}});
    machine_.comfy.addLoader("CheckpointLoaderSimple", "ckpt_name",
                             {"juggernautXL_v9.safetensors", "sd_xl_base_1.0.safetensors"});
    site_.expectToken(token_);
    site_.setAllow({{1, "pseudo", "Gandalf"}, {2, "email", "frodon@example.org"}}, 50);
    hub_.expectToken(token_);
    hub_.autoWelcome(protocol::Welcome{7, "Démo", "", ""});

    // Already linked to the fake site.
    Json cfg = machine_.workerConfig(site_.url(), hub_.url());
    cfg["token"] = token_;
    cfg["worker_id"] = 7;
    cfg["owner"] = "Démo";
    if (!std::filesystem::exists(dir_ / "worker.json"))
      (void)support::writeFileAtomic(dir_ / "worker.json", support::dumpJson(cfg, true) + "\n");
  }

  // Answers one command line; false on quit.
  bool handle(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return true;
    if (cmd == "start") start(in);
    else if (cmd == "stop") answer(Json{{"code", worker_.stop(30s)}});
    else if (cmd == "jobs") jobs(in);
    else if (cmd == "allow") allow(in);
    else if (cmd == "refuse") refuse(in);
    else if (cmd == "gpu") gpu(in);
    else if (cmd == "quit") return false;
    else fail("unknown command " + cmd);
    return true;
  }

  ~Stage() { worker_.stop(30s); }

 private:
  void start(std::istringstream& in) {
    if (worker_.running() && !worker_.exited()) return fail("already running");
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    (void)support::BridgeAddress::remove(dir_);
    if (!worker_.start(program_, args)) return fail("cannot start " + program_);
    // Up once its bridge address file is written.
    std::optional<support::BridgeAddress> address;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!address && std::chrono::steady_clock::now() < until && !worker_.exited()) {
      address = support::BridgeAddress::read(dir_);
      if (!address) std::this_thread::sleep_for(20ms);
    }
    if (!address) fail("the worker wrote no ui-url");
    else answer(Json{{"url", address->url()}, {"pid", worker_.pid()}});
  }

  void gpu(std::istringstream& in) {
    int temp = 0;
    if (!(in >> temp)) return fail("gpu TEMP");
    machine_.smi.setGPUs(std::string(kGPU) + ", " + std::to_string(temp) + "\n");
    answer(Json{{"temperature", temp}});
  }

  void jobs(std::istringstream& in) {
    int n = 1, seconds = 5;
    in >> n >> seconds;
    machine_.ollama.setChat(testsupport::streamedChat(std::vector<std::string>(seconds * 4, "mot "), 250ms));
    for (int i = 0; i < n; ++i) {
      protocol::Job j{nextJob_++, "text", R"({"model":"qwen3:4b","prompt":"Décris une taverne."})", "Gandalf", false};
      hub_.send(protocol::Encode("job", j));
    }
    answer(Json{{"ok", true}});
  }

  void allow(std::istringstream& in) {
    int n = 0, max = 50;
    in >> n >> max;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> entries;
    for (int i = 0; i < n; ++i) entries.emplace_back(100 + i, "pseudo", "compte" + std::to_string(i + 1));
    site_.setAllow(entries, max);
    hub_.sendType("allow");
    answer(Json{{"ok", true}});
  }

  void refuse(std::istringstream& in) {
    std::string entry, code;
    in >> entry >> code;
    site_.refuseEntry(entry, code);
    answer(Json{{"ok", true}});
  }

  std::string program_;
  std::filesystem::path dir_;
  std::string token_;
  static constexpr const char* kGPU = "0, NVIDIA GeForce RTX 4070 (simulée), 12282, 3900, 7, 560.94";
  testsupport::FakeMachine machine_{std::string(kGPU) + "\n"};
  testsupport::FakeSite site_;
  testsupport::FakeHub hub_;
  Worker worker_;
  std::int64_t nextJob_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string program, dirArg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--worker" && i + 1 < argc) program = argv[++i];
    else if (a == "--dir" && i + 1 < argc) dirArg = argv[++i];
    else return usage();
  }
  if (program.empty() || dirArg.empty()) return usage();
  signal(SIGPIPE, SIG_IGN);
  std::filesystem::path dir = dirArg;
  (void)support::ensureDir(dir);
  // The worker's start-at-login entry stays inside the stage.
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("BRISVANE_WORKER_DIR", dir.c_str(), 1);

  Stage stage(program, dir);
  std::string line;
  while (std::getline(std::cin, line))
    if (!stage.handle(line)) break;
  return 0;
}
