// brisvane-worker: lends this machine's GPU to the Brisvane site.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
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
#include "detect/idle.hpp"
#include "support/bridge_address.hpp"
#include "support/build_info.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/os.hpp"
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
    "  pause --for 2h      pause for a time (90m, 1h30), then resume by itself\n"
    "  pause --until 08:00 pause until the next time the clock shows 08:00\n"
    "  link                pair with a Brisvane account: shows a code to confirm on any device\n"
    "  unlink              unlink from the account\n"
    "  jobs                running jobs and the history\n"
    "  open                print the page's address (with its secret) and how to reach it over SSH\n"
    "  diagnostics [FILE]  a report for support, without any secret: into FILE, or shown\n"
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

struct Options {
  bool headless = false, silent = false, browser = false, trayLog = false;
  int uiPort = -1;  // -1: the remembered port
};

// The port of --ui-port N or --ui-port=N; an exit status when it is missing or invalid.
std::expected<int, int> portOption(int argc, char** argv, int& i) {
  const std::string a = argv[i];
  std::string v;
  if (a == "--ui-port") {
    if (i + 1 >= argc) return std::unexpected(usageError("option '--ui-port' requires a value"));
    v = argv[++i];
  } else {
    v = a.substr(10);
  }
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || !end || *end || p < 0 || p > 65535)
    return std::unexpected(usageError("invalid port for '--ui-port': " + v));
  return static_cast<int>(p);
}

// The options of a worker's start; an exit status instead when the program ends here
// (--help, --version, a usage error).
std::expected<Options, int> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--browser") {
      o.browser = true;
    } else if (a == "--tray-log") {
      o.trayLog = true;
    } else if (a == "--silencieux" || a == "--silent") {
      o.silent = true;
    } else if (a == "--ui-port" || a.rfind("--ui-port=", 0) == 0) {
      auto port = portOption(argc, argv, i);
      if (!port) return std::unexpected(port.error());
      o.uiPort = *port;
    } else if (a == "--version") {
      std::printf("brisvane-worker %s\nbuild %s\n", support::kVersion, support::kBuildKind);
      return std::unexpected(0);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return std::unexpected(0);
    } else if (!a.starts_with('-')) {
      // A word that is no command (a typo of one): starting a second worker instead would
      // not be what was asked.
      std::fprintf(stderr, "brisvane-worker: unknown command '%s'\n\n%s", a.c_str(), kHelp);
      return std::unexpected(2);
    } else {
      // Kept for a relaunched version, which may know it.
      std::fprintf(stderr, "brisvane-worker: unknown option '%s' ignored\n", a.c_str());
    }
  }
  return o;
}

// The data folder, made owner-only; nothing (after saying why) when it cannot be.
std::optional<std::filesystem::path> dataDir() {
  auto dir = config::Dir();
  if (!dir) {
    support::logf("dossier de données : %s", dir.error().msg.c_str());
    return std::nullopt;
  }
  if (auto r = support::ensurePrivateDir(*dir); !r) {
    support::logf("dossier de données : %s", r.error().msg.c_str());
    return std::nullopt;
  }
  return *dir;
}

// The App once it is made and until the way out: the second start's request (on the
// instance's thread), the agent's notifications and the relaunch after an update reach it
// through this, and nothing reaches it before it is set nor after it is cleared.
using LiveApp = std::atomic<app::App*>;

// The agent, notifying the App through live. After an update it starts the new executable
// with this process's arguments, and this process leaves once that one has come up.
std::shared_ptr<agent::Agent> makeAgent(LiveApp& live, std::vector<std::string> args,
                                        const std::filesystem::path& dir) {
  agent::Options opts;
  opts.detect = detect::Run;
  opts.idle = detect::SystemIdle();
  opts.buildKind = support::kBuildKind;
  auto onRestart = [&live, args = std::move(args), dir](const std::string& exe) -> support::Result<bool> {
    auto started = update::Relaunch(exe, args, dir);
    if (started && *started) {
      if (auto* p = live.load()) p->Quit();
      else app::requestStop();
    }
    return started;
  };
  return agent::Agent::New(support::kVersion, std::move(opts),
                           {.OnChange = [&live] {
                              if (auto* p = live.load()) p->publish();
                            },
                            .OnRestart = std::move(onRestart)});
}

// Runs until a stop request and gives its reason. With a desktop, its loop runs on this
// thread and another one waits for the request and ends the loop.
std::string runUntilStop(app::Desktop* desk, app::App& application, app::Tray& tray, const app::DesktopOptions& opts) {
  if (!desk) return app::waitStop();
  std::string why;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    why = app::waitStop();
    got = true;
    desk->quit();
  });
  desk->run(application, tray, opts);
  // The loop ends only through quit(); should it end otherwise, the waiter is woken.
  if (!got) app::requestStop();
  waiter.join();
  return why;
}

// The worker for the data folder, from its start to its way out.
int serve(const Options& o, const std::filesystem::path& dir, int argc, char** argv) {
  LiveApp live{nullptr};
  // A second start asks the first to show itself.
  auto instance = app::Instance::Acquire(dir, [&live] {
    if (app::App* p = live.load()) p->Show();
  });
  if (!instance) {
    support::logLine("brisvane-worker tourne déjà pour ce dossier : il est prié de se montrer");
    return 0;
  }
  // The window and the tray need a display; without one the worker runs as --headless.
  std::unique_ptr<app::Desktop> desk;
  if (!o.headless && !o.browser && app::desktopBuild()) {
    desk = app::Desktop::Open(argc, argv);
    if (!desk) support::logLine("pas d'affichage : le client tourne sans fenêtre, comme avec --headless");
  }
  // A build without a window shows the page in the browser.
  const bool inBrowser = !o.headless && !desk && (o.browser || !app::desktopBuild());

  app::App application(makeAgent(live, std::vector<std::string>(argv + 1, argv + argc), dir), !o.headless);
  application.onQuit = [] { app::requestStop(); };
  if (desk) application.onShow = [d = desk.get()] { d->show(); };
  // The tray's content follows every snapshot, shown or not.
  app::Tray tray(o.trayLog);
  application.onPublish(
      [&tray](const support::Json& snapshot, const std::string&, std::uint64_t) { tray.update(snapshot); });
  live = &application;
  // The last step of every way out: the instance's listener is stopped (its thread joined)
  // before the App goes, so that no late request reaches it.
  auto detach = [&live, &instance] {
    live = nullptr;
    instance.reset();
  };

  auto bridge = app::startBridge(application, dir, o.uiPort);
  if (!bridge) {
    support::logf("ui : %s", bridge.error().msg.c_str());
    detach();
    return 1;
  }
  const support::BridgeAddress address = (*bridge)->address();
  support::logf("ui: %s", address.base.c_str());
  support::Token root = support::Token().child();
  application.agent().Start(root);
  // The address file says that the worker is up; the secret goes nowhere else.
  if (auto r = address.write(dir); !r)
    support::logf("%s : %s", support::BridgeAddress::kFile, r.error().msg.c_str());
  support::logf("brisvane-worker %s démarré%s", support::kVersion, desk ? "" : " (sans fenêtre)");
  if (!application.agent().view().linked)
    support::logLine("non lié à un compte Brisvane : « brisvane-worker link » dans un terminal, ou la page, pour le lier");
  tray.update(application.Snapshot());
  if (inBrowser && !o.silent) app::openPage(dir, address.url());

  const std::string why =
      runUntilStop(desk.get(), application, tray, app::DesktopOptions{address.url(), o.silent, dir});
  support::logf("arrêt (%s)", why.c_str());
  // The way out, in this order: the agent's loop, hub connection and jobs are told to end;
  // the page's calls stop; the agent's tasks are awaited; the worker stops saying it is up;
  // then no request reaches the App any more.
  root.cancel();
  (*bridge)->Stop();
  application.agent().Wait();
  (void)support::BridgeAddress::remove(dir);
  (void)support::removeFile(dir / app::kOpenerFile);
  detach();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  support::os::fewHeaps();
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
  auto options = parseOptions(argc, argv);
  if (!options) return options.error();
  if (auto r = app::installStop(); !r) {
    support::logLine(r.error().msg);
    return 1;
  }
  config::Pin(support::kVersion);
  auto dir = dataDir();
  if (!dir) return 1;
  return serve(*options, *dir, argc, argv);
}
