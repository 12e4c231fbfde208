// Windows' notification-area icon: its window takes the shell's messages as the shell sends
// them (under Wine, with a display).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tray_windows.hpp"
#include "support/win.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/files.hpp"
// After windows.h.
#include <shellapi.h>

using namespace brisvane;
using testsupport::eventually;

namespace {

// A file of the source tree.
std::string slurp(const char* rel) { return testsupport::slurp(std::filesystem::path(BRISVANE_SOURCE_DIR) / rel); }

// Wine without a display can make no window (scripts/windows.sh runs the tests under xvfb-run).
bool noDisplay() {
  // Only Wine's ntdll exports this function. With no buffer, the call on the next line returns the
  // size needed, or 0 when DISPLAY is not set.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine && ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0;
}

struct WindowsTray : ::testing::Test {
  std::string on = slurp("icons/tray-on.ico"), off = slurp("icons/tray-off.ico");
  std::atomic<int> opened{0}, paused{0}, quits{0}, ends{0};
  app::TrayIconEvents events() {
    return {.open = [this] { ++opened; },
            .item = [this](app::TrayItem) { ++paused; },
            .quit = [this] { ++quits; },
            .sessionEnd = [this] { ++ends; }};
  }
};

TEST_F(WindowsTray, ClicksContentSessionEndAndQuit) {
  if (noDisplay()) GTEST_SKIP() << "Wine without a display";
  ASSERT_FALSE(on.empty());
  app::TrayIcon icon(on, off, events());
  std::atomic<bool> started{false}, ran{false};
  std::thread loop([&] {
    ran = icon.run(app::initialTray(), [&] { started = true; });
  });
  if (!eventually([&] { return started.load(); })) {
    icon.quit();
    loop.join();
    FAIL() << "the icon's window was not made";
  }
  auto hwnd = static_cast<HWND>(icon.window());
  ASSERT_NE(hwnd, nullptr);
  // Added at once, or as soon as the notification area is up.
  EXPECT_TRUE(eventually([&] { return icon.shown(); }));

  // One click, whichever way the shell tells it (version 4 or the older mouse messages).
  ::SendMessageW(hwnd, app::kTrayIconMessage, 0, MAKELPARAM(WM_LBUTTONDOWN, 1));
  ::SendMessageW(hwnd, app::kTrayIconMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  ::SendMessageW(hwnd, app::kTrayIconMessage, 0, MAKELPARAM(NIN_SELECT, 1));
  EXPECT_EQ(opened, 1);

  app::TrayContent c{app::kTrayOn, "Brisvane — Prêt — 2 tâches", {"Ouvrir", "Reprendre", "Pause 1 h", "Pause 3 h", "Quitter"}};
  icon.apply(c);
  EXPECT_TRUE(eventually([&] { return icon.content() == c; }));

  ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(ends, 0);
  ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(ends, 1);

  icon.quit();
  loop.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(icon.window(), nullptr);
  EXPECT_FALSE(icon.shown());
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(quits, 0);
}

TEST_F(WindowsTray, AQuitBeforeTheLoopEndsItAtOnce) {
  app::TrayIcon icon(on, off, events());
  icon.quit();
  bool started = false;
  EXPECT_TRUE(icon.run(app::initialTray(), [&] { started = true; }));
  // The earlier quit is remembered: run still returns true but never reports a start.
  EXPECT_FALSE(started);
}

}  // namespace
