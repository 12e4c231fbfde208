// brisvane-worker: lends this machine's GPU to the Brisvane site.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "detect/detect.hpp"
#include "support/build_info.hpp"
#include "support/cancel.hpp"
#include "support/log.hpp"

using namespace brisvane;

namespace {

int usage() {
  std::fprintf(stderr, "usage: brisvane-worker --headless\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") headless = true;
    else if (a == "--version") {
      std::printf("%s\n", support::kVersion);
      return 0;
    } else return usage();
  }
  if (!headless) return usage();

  // Signals are taken by this thread only: block them before any other thread starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config::Pin(support::kVersion);
  agent::Options opts;
  opts.detect = detect::Run;
  auto a = agent::Agent::New(support::kVersion, std::move(opts));
  a->Kind = "linux-amd64-gui";
  support::Token root = support::Token().child();
  a->Start(root);
  support::logf("brisvane-worker %s démarré (sans fenêtre)", support::kVersion);

  int sig = 0;
  sigwait(&stops, &sig);
  support::logf("arrêt (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
  root.cancel();
  a->Wait();
  return 0;
}
