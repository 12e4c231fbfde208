// The desktop mode on Windows: the tray icon (tray_windows.cpp), and the window, which is
// the page in Edge's or Chrome's app mode, or in the user's default browser without either
// (app_window_windows.cpp), reached through the owner-only opener file so that the bridge's
// secret is on no command line.
#include <condition_variable>
#include <mutex>

#include "app/app_window_windows.hpp"
#include "app/desktop.hpp"
#include "app/launch.hpp"
#include "app/page.hpp"
#include "app/platform.hpp"
#include "app/tray_windows.hpp"
#include "support/log.hpp"

namespace brisvane::app {

struct Desktop::Impl {
  std::mutex mu;
  std::condition_variable cv;
  DesktopOptions opts;     // under mu
  bool started = false;    // under mu: run() has the page's address
  bool showAsked = false;  // under mu: show() before that
  TrayIcon* icon = nullptr;
  bool quitAsked = false;  // under mu: quit() before the icon existed
  AppWindow window;        // its own lock: one window at a time

  // Shows the window: brought forward while it is open, opened (again) otherwise.
  void present() {
    DesktopOptions o;
    {
      std::lock_guard lk(mu);
      if (!started) {
        showAsked = true;
        return;
      }
      o = opts;
    }
    if (!o.url.empty()) window.show(o.dataDir, o.url);
  }
};

bool desktopBuild() { return true; }

int runWindow(int&, char**&) {
  support::logLine("fenêtre : sous Windows la page s'ouvre dans le navigateur");
  return 1;
}

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::Open(int&, char**&) { return std::unique_ptr<Desktop>(new Desktop()); }

void Desktop::run(App& app, Tray& tray, const DesktopOptions& opts) {
  Impl& d = *impl_;
  TrayIcon icon(embeddedIcon(kTrayOnIco), embeddedIcon(kTrayOffIco),
                TrayIconEvents{
                    .open = [&app] { app.Show(); },
                    .item = [&app](TrayItem item) { app.OnTray(item); },
                    .quit = [&app] { app.Quit(); },
                    .sessionEnd = [] { requestStop(); },
                });
  bool showNow = !opts.silent;
  {
    std::lock_guard lk(d.mu);
    d.opts = opts;
    d.started = true;
    showNow = showNow || d.showAsked;
    d.icon = &icon;
    if (d.quitAsked) icon.quit();
  }
  bool ok = icon.run(initialTray(), [&] {
    // From now on each change reaches the icon.
    tray.attach([&icon](const TrayContent& c) { icon.apply(c); });
    if (showNow) d.present();
  });
  tray.attach(nullptr);
  std::unique_lock lk(d.mu);
  d.icon = nullptr;
  if (!ok) {
    // Without an icon the worker goes on as without a desktop, until it is asked to stop.
    support::logLine("tray : pas d'icône dans la zone de notification");
    d.cv.wait(lk, [&] { return d.quitAsked; });
  }
}

void Desktop::show() { impl_->present(); }

void Desktop::quit() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  d.quitAsked = true;
  if (d.icon) d.icon->quit();
  d.cv.notify_all();
}

}  // namespace brisvane::app
