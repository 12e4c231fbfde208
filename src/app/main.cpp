// brisvane-worker: lends this machine's GPU to the Brisvane site.
#include <atomic>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/instance.hpp"
#include "config/config.hpp"
#include "detect/detect.hpp"
#include "support/build_info.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

using namespace brisvane;

namespace {

int usage() {
  std::fprintf(stderr, "usage: brisvane-worker [--headless] [--ui-port N] [--silencieux|--silent]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false, silent = false;
  int uiPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a == "--silencieux" || a == "--silent") {
      silent = true;
    } else if (a == "--ui-port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 0 || p > 65535) return usage();
      uiPort = static_cast<int>(p);
    } else if (a == "--version") {
      std::printf("%s\n", support::kVersion);
      return 0;
    } else if (a == "--help" || a == "-h") {
      return usage();
    }
    // Other arguments are left for a relaunched version.
  }

  // Signals are taken by this thread only: block them before any other thread starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config::Pin(support::kVersion);
  auto dir = config::Dir();
  if (!dir) {
    support::logf("dossier de données : %s", dir.error().msg.c_str());
    return 1;
  }
  if (auto r = support::ensureDir(*dir); !r) {
    support::logf("dossier de données : %s", r.error().msg.c_str());
    return 1;
  }

  // Until the window exists, "show" only logs; a second start asks the first to show itself.
  app::App* appPtr = nullptr;
  auto instance = app::Instance::Acquire(*dir, [&appPtr] {
    if (appPtr) appPtr->Show();
  });
  if (!instance) {
    support::logLine("brisvane-worker tourne déjà pour ce dossier : il est prié de se montrer");
    return 0;
  }

  agent::Options opts;
  opts.detect = detect::Run;
  opts.kind = "linux-amd64-gui";
  // The window's object is made with the agent; the agent notifies it from Start on.
  std::atomic<app::App*> published{nullptr};
  auto a = agent::Agent::New(support::kVersion, std::move(opts), {.OnChange = [&published] {
                                                                   if (auto* p = published.load()) p->publish();
                                                                 }});
  const bool desktop = !headless;
  app::App application(a, desktop);
  appPtr = &application;
  published = &application;
  application.onQuit = [] { ::kill(::getpid(), SIGTERM); };

  auto bridge = app::Bridge::Start(application, uiPort);
  if (!bridge) {
    support::logf("ui : %s", bridge.error().msg.c_str());
    return 1;
  }
  const std::string uiFile = (*dir / "ui-url").string();
  std::string uiURL = (*bridge)->url() + "#" + (*bridge)->token();
  if (auto r = support::writeFileAtomic(uiFile, uiURL + "\n"); !r)
    support::logf("ui-url : %s", r.error().msg.c_str());
  support::logf("ui: %s", (*bridge)->url().c_str());

  support::Token root = support::Token().child();
  a->Start(root);
  support::logf("brisvane-worker %s démarré%s", support::kVersion, headless ? " (sans fenêtre)" : "");
  // Without a native window the page opens in the browser, unless asked to stay hidden.
  if (desktop && !silent) app::openInBrowser(uiURL, true);

  int sig = 0;
  sigwait(&stops, &sig);
  support::logf("arrêt (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
  root.cancel();
  (*bridge)->Stop();
  a->Wait();
  (void)support::removeFile(uiFile);
  return 0;
}
