// brisvane-worker: lends this machine's GPU to the Brisvane site.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/cli.hpp"
#include "app/desktop.hpp"
#include "app/instance.hpp"
#include "app/launch.hpp"
#include "app/platform.hpp"
#include "app/tray.hpp"
#include "config/config.hpp"
#include "detect/detect.hpp"
#include "support/build_info.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "update/relaunch.hpp"

using namespace brisvane;

namespace {

const char* const kHelp =
    "Usage: brisvane-worker [OPTION]...\n"
    "  or:  brisvane-worker COMMAND [--json]\n"
    "Lends this machine's NVIDIA GPU to the Brisvane site: runs the site's jobs on the local\n"
    "ComfyUI and Ollama servers, as the owner allows from the page, the tray or the terminal.\n"
    "\n"
    "Options:\n"
    "  --headless          no window nor tray; the page is served on 127.0.0.1 only\n"
    "  --browser           the page opens in the browser instead of the window\n"
    "  --silent, --silencieux\n"
    "                      start in the tray, the window hidden\n"
    "  --ui-port N         serve the page on port N (default: the last run's while free)\n"
    "  --tray-log          write the tray's content to the log each time it changes\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Commands (talk to the worker running for the data folder):\n"
    "  status [--json]     lending state, connection and running jobs\n"
    "  pause, resume       stop or resume taking jobs\n"
    "  link                pair with a Brisvane account: shows a code to confirm on any device\n"
    "  unlink              unlink from the account\n"
    "  jobs                running jobs and the history\n"
    "  open                print the page's address (with its secret) and how to reach it over SSH\n"
    "\n"
    "Environment:\n"
#ifdef _WIN32
    "  BRISVANE_WORKER_DIR the data folder (default: %APPDATA%\\Brisvane)\n";
#else
    "  BRISVANE_WORKER_DIR the data folder (default: $XDG_CONFIG_HOME/Brisvane)\n";
#endif

int usageError(const std::string& what) {
  std::fprintf(stderr, "brisvane-worker: %s\nTry 'brisvane-worker --help'.\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by an update: tell the old process, wait for it to leave, tidy up. The marker's
  // folder may be the data folder, known before anything is loaded.
  update::Started(config::Dir().value_or(std::filesystem::path()));
  app::attachConsole();
  // The window's own process, started by a desktop worker.
  if (argc == 2 && std::string(argv[1]) == "--window") return app::runWindow(argc, argv);
  // Terminal commands talk to the running worker and end.
  if (argc > 1 && app::isCommand(argv[1])) {
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);
#endif
    return app::runCommand(argv[1], std::vector<std::string>(argv + 2, argv + argc), stdout, stderr);
  }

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
    } else if (a == "--ui-port" || a.rfind("--ui-port=", 0) == 0) {
      std::string v;
      if (a == "--ui-port") {
        if (i + 1 >= argc) return usageError("option '--ui-port' requires a value");
        v = argv[++i];
      } else {
        v = a.substr(10);
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || !end || *end || p < 0 || p > 65535) return usageError("invalid port for '--ui-port': " + v);
      uiPort = static_cast<int>(p);
    } else if (a == "--version") {
      std::printf("brisvane-worker %s\nbuild %s\n", support::kVersion, support::kBuildKind);
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      // Kept for a relaunched version, which may know it.
      std::fprintf(stderr, "brisvane-worker: unknown option '%s' ignored\n", a.c_str());
    }
  }

  if (auto r = app::installStop(); !r) {
    support::logLine(r.error().msg);
    return 1;
  }

  config::Pin(support::kVersion);
  auto dir = config::Dir();
  if (!dir) {
    support::logf("dossier de données : %s", dir.error().msg.c_str());
    return 1;
  }
  if (auto r = support::ensurePrivateDir(*dir); !r) {
    support::logf("dossier de données : %s", r.error().msg.c_str());
    return 1;
  }

  // A second start asks the first to show itself. The request arrives on the instance's own
  // thread: it reaches the App only while one exists (see showTo below).
  std::atomic<app::App*> appPtr{nullptr};
  auto instance = app::Instance::Acquire(*dir, [&appPtr] {
    if (app::App* p = appPtr.load()) p->Show();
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
  opts.kind = support::kBuildKind;
  // The window's object is made with the agent; the agent notifies it from Start on.
  std::atomic<app::App*> published{nullptr};
  // After an update: start the new executable with this process's arguments, and leave
  // once it has come up.
  auto onRestart = [&published, args = std::vector<std::string>(argv + 1, argv + argc), dataDir = *dir](
                       const std::string& exe) -> support::Result<bool> {
    auto started = update::Relaunch(exe, args, dataDir);
    if (started && *started) {
      if (auto* p = published.load()) p->Quit();
      else app::requestStop();
    }
    return started;
  };
  auto a = agent::Agent::New(support::kVersion, std::move(opts),
                             {.OnChange = [&published] {
                                if (auto* p = published.load()) p->publish();
                              },
                              .OnRestart = std::move(onRestart)});
  app::App application(a, !headless);
  // Destroyed before the App on every way out of main: the instance's listener is stopped
  // (its thread joined) first, so no late request can reach a destroyed App.
  struct ShowTo {
    std::atomic<app::App*>& ptr;
    std::unique_ptr<app::Instance>& instance;
    ~ShowTo() {
      ptr = nullptr;
      instance.reset();
    }
  } showTo{appPtr, instance};
  appPtr = &application;
  published = &application;
  application.onQuit = [] { app::requestStop(); };
  if (desk) application.onShow = [&desk] { desk->show(); };
  // The tray's content follows every snapshot, shown or not.
  app::Tray tray(trayLog);
  application.onPublish([&tray](const std::string& snapshot, std::uint64_t) { tray.updateText(snapshot); });

  auto bridge = app::startBridge(application, *dir, uiPort);
  if (!bridge) {
    support::logf("ui : %s", bridge.error().msg.c_str());
    return 1;
  }
  const auto uiFile = *dir / "ui-url";
  std::string uiURL = (*bridge)->url() + "#" + (*bridge)->token();
  if (auto r = support::writeFileAtomic(uiFile, uiURL + "\n"); !r)
    support::logf("ui-url : %s", r.error().msg.c_str());
  support::logf("ui: %s", (*bridge)->url().c_str());

  support::Token root = support::Token().child();
  a->Start(root);
  support::logf("brisvane-worker %s démarré%s", support::kVersion, desk ? "" : " (sans fenêtre)");
  tray.update(application.Snapshot());
  if (inBrowser && !silent) app::openPage(*dir, uiURL);

  std::string why;
  if (desk) {
    // The desktop's loop runs on this thread; another one waits for the stop requests and
    // ends it.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      why = app::waitStop();
      got = true;
      desk->quit();
    });
    desk->run(application, tray, app::DesktopOptions{uiURL, silent, *dir});
    // The loop ends only through quit(); should it end otherwise, the waiter is woken.
    if (!got) app::requestStop();
    waiter.join();
  } else {
    why = app::waitStop();
  }
  support::logf("arrêt (%s)", why.c_str());
  root.cancel();
  (*bridge)->Stop();
  a->Wait();
  (void)support::removeFile(uiFile);
  (void)support::removeFile(*dir / app::kOpenerFile);
  return 0;
}
