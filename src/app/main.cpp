// brisvane-worker: lends this machine's GPU to the Brisvane site.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/desktop.hpp"
#include "app/instance.hpp"
#include "app/launch.hpp"
#include "app/tray.hpp"
#include "config/config.hpp"
#include "detect/detect.hpp"
#include "support/build_info.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

using namespace brisvane;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: brisvane-worker [--headless] [--browser] [--silencieux|--silent] [--ui-port N] [--tray-log]\n"
               "  --headless   no window and no tray; the page is served on 127.0.0.1 only\n"
               "  --browser    the page opens in the browser instead of the window\n"
               "  --silent     starts in the tray, the window hidden\n"
               "  --ui-port    the page's port (default: the one of the last run while free)\n"
               "  --tray-log   writes the tray's content to the log each time it changes\n");
  return 2;
}

// SIGINT and SIGTERM end the program. Libraries may start threads of their own as they
// load, before main (the web engine's allocator does), with these signals open: whichever
// thread the system hands one to, its handler writes it into this pipe, which the waiting
// thread reads.
int stopFds[2] = {-1, -1};

void onStop(int sig) {
  unsigned char c = static_cast<unsigned char>(sig);
  ssize_t n = ::write(stopFds[1], &c, 1);
  (void)n;
}

// Waits for SIGINT or SIGTERM; gives it.
int waitStop(const sigset_t& stops) {
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(stopFds[0], &c, 1);
    if (n == 1 || (n < 0 && errno != EINTR) || n == 0) break;
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // The window's own process, started by a desktop worker.
  if (argc == 2 && std::string(argv[1]) == "--window") return app::runWindow(argc, argv);

  bool headless = false, silent = false, browser = false, trayLog = false;
  int uiPort = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a == "--browser") {
      browser = true;
    } else if (a == "--tray-log") {
      trayLog = true;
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

  // Signals are taken by the waiting thread only: the program's own threads, all started
  // after this, keep them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stopFds, O_CLOEXEC) != 0) {
    support::logf("pipe : %s", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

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

  // The window and the tray need a display; without one the worker runs as --headless.
  std::unique_ptr<app::Desktop> desk;
  if (!headless && !browser && app::desktopBuild()) {
    desk = app::Desktop::Open(argc, argv);
    if (!desk) support::logLine("pas d'affichage : le client tourne sans fenêtre, comme avec --headless");
  }
  // A build without a window shows the page in the browser.
  const bool inBrowser = !headless && !desk && (browser || !app::desktopBuild());

  agent::Options opts;
  opts.detect = detect::Run;
  auto a = agent::Agent::New(support::kVersion, std::move(opts));
  a->Kind = app::buildKind();
  app::App application(a, !headless);
  appPtr = &application;
  a->OnChange = [&application] { application.publish(); };
  application.onQuit = [] { ::kill(::getpid(), SIGTERM); };
  if (desk) application.onShow = [&desk] { desk->show(); };
  // The tray's content follows every snapshot, shown or not.
  app::Tray tray(trayLog);
  application.onPublish([&tray](const std::string& snapshot) { tray.updateText(snapshot); });

  auto bridge = app::startBridge(application, *dir, uiPort);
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
  support::logf("brisvane-worker %s démarré%s", support::kVersion, desk ? "" : " (sans fenêtre)");
  tray.update(application.Snapshot());
  if (inBrowser && !silent) app::openPage(*dir, uiURL);

  int sig = 0;
  if (desk) {
    // GTK runs on this thread; another one waits for the signals and ends its loop.
    std::atomic<int> got{0};
    std::thread waiter([&] {
      got = waitStop(stops);
      desk->quit();
    });
    desk->run(application, tray, app::DesktopOptions{uiURL, silent, *dir});
    // The loop ends only through quit(); should it end otherwise, the waiter is woken.
    if (got == 0) ::kill(::getpid(), SIGTERM);
    waiter.join();
    sig = got;
  } else {
    sig = waitStop(stops);
  }
  support::logf("arrêt (%s)", sig == SIGINT ? "SIGINT" : "SIGTERM");
  root.cancel();
  (*bridge)->Stop();
  a->Wait();
  (void)support::removeFile(uiFile);
  (void)support::removeFile(*dir / app::kOpenerFile);
  return 0;
}
