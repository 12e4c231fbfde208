// The page's window on Windows: Edge's app mode on the owner-only opener file, brought
// forward by a second show while it is open, opened again once it has been closed. A
// stand-in records what Edge would be started with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_window_windows.hpp"
#include "support/bridge_address.hpp"
#include "support/files.hpp"
#include "support/win.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "worker.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::eventually;

namespace {

bool noDisplay() {
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine && ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0;
}

struct Call {
  DWORD pid = 0;
  std::string commandLine;
};

// The stand-in's starts, as it noted them (complete lines only).
std::vector<Call> calls(const fs::path& folder) {
  std::vector<Call> out;
  std::istringstream in(testsupport::slurp(folder / "calls"));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // still being written
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back({static_cast<DWORD>(std::stoul(line.substr(0, tab))), line.substr(tab + 1)});
  }
  return out;
}

// Tells the stand-in of pid to end, and waits until it has.
bool stopStandIn(const fs::path& folder, DWORD pid) {
  support::win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  { std::ofstream(folder / "stop") << "stop\n"; }
  if (!h.valid()) return true;
  return ::WaitForSingleObject(h.h, 30000) == WAIT_OBJECT_0;
}

TEST(WindowsAppWindow, FileAddressesAreEncoded) {
  EXPECT_EQ(app::fileURL(L"C:\\Users\\Jean Dupont\\AppData\\Roaming\\Brisvane\\ui-open.html"),
            "file:///C:/Users/Jean%20Dupont/AppData/Roaming/Brisvane/ui-open.html");
  EXPECT_EQ(app::fileURL(support::utf8Path("C:\\Données\\#a%b.html")), "file:///C:/Donn%C3%A9es/%23a%25b.html");
  EXPECT_EQ(app::fileURL(L"\\\\server\\share\\ui-open.html"), "file://server/share/ui-open.html");
}

TEST(WindowsAppWindow, EdgeComesBeforeChromeAndTheFirstInstalledIsTaken) {
  testsupport::TempDataDir dir;
  const fs::path pf = dir.path() / "pf", pf86 = dir.path() / "pf86", local = dir.path() / "local";
  testsupport::ScopedEnv e1("ProgramFiles", support::pathText(pf)), e2("ProgramFiles(x86)", support::pathText(pf86)),
      e3("LOCALAPPDATA", support::pathText(local));
  const auto places = app::appBrowserPlaces();
  const std::vector<fs::path> expected{
      pf86 / "Microsoft/Edge/Application/msedge.exe", pf / "Microsoft/Edge/Application/msedge.exe",
      local / "Microsoft/Edge/Application/msedge.exe", pf / "Google/Chrome/Application/chrome.exe",
      pf86 / "Google/Chrome/Application/chrome.exe", local / "Google/Chrome/Application/chrome.exe"};
  ASSERT_EQ(places.size(), expected.size());
  for (size_t i = 0; i < places.size(); ++i)
    EXPECT_EQ(places[i].lexically_normal(), expected[i].lexically_normal()) << i;
  EXPECT_FALSE(app::findAppBrowser(places));
  for (const auto* p : {&expected[5], &expected[2]}) {
    fs::create_directories(p->parent_path());
    std::ofstream(*p) << "x";
  }
  EXPECT_EQ(app::findAppBrowser(places)->lexically_normal(), expected[2].lexically_normal());
}

TEST(WindowsAppWindow, ShowOpensOneWindowAndBringsItForwardUntilItCloses) {
  if (noDisplay()) GTEST_SKIP() << "Wine without a display has no tray, and with it no desktop mode";
  testsupport::TempDataDir dir;
  // Edge in the user's own programs, and nothing in the machine's.
  const fs::path local = dir.path() / "local", pf = dir.path() / "pf", pf86 = dir.path() / "pf86";
  const fs::path edge = local / "Microsoft" / "Edge" / "Application";
  fs::create_directories(edge);
  fs::create_directories(pf);
  fs::create_directories(pf86);
  fs::copy_file(BRISVANE_FAKE_BROWSER, edge / "msedge.exe");
  const std::vector<std::pair<std::string, std::string>> env{{"LOCALAPPDATA", support::pathText(local)},
                                                             {"ProgramFiles", support::pathText(pf)},
                                                             {"ProgramFiles(x86)", support::pathText(pf86)}};

  testsupport::ChildProcess worker(apptest::kProgram, {}, env);
  auto bridge = apptest::findBridge(dir.path());
  ASSERT_TRUE(bridge) << worker.output();
  const auto address = testsupport::awaitBridge(dir.path()).value_or(support::BridgeAddress{});
  ASSERT_EQ(address.token.size(), 64u);

  // Started on the opener file in app mode; the secret is in the owner-only file only.
  ASSERT_TRUE(eventually([&] { return calls(edge).size() == 1; }, 60s)) << worker.output();
  const Call first = calls(edge)[0];
  const fs::path opener = dir.path() / "ui-open.html";
  EXPECT_NE(first.commandLine.find("--app=" + app::fileURL(opener)), std::string::npos) << first.commandLine;
  EXPECT_NE(first.commandLine.find("--app=file:///"), std::string::npos) << first.commandLine;
  EXPECT_EQ(first.commandLine.find(address.token), std::string::npos) << first.commandLine;
  EXPECT_NE(testsupport::slurp(opener).find(address.base + "#" + address.token), std::string::npos);
  ASSERT_TRUE(worker.waitForLine("fenêtre : ", 30s)) << worker.output();
  EXPECT_EQ(worker.output().find(address.token), std::string::npos) << worker.output();

  // A second start asks the first to show itself: the open window, not another one.
  {
    testsupport::ChildProcess second(apptest::kProgram, {}, env);
    EXPECT_EQ(second.waitExit(60s), 0) << second.output();
  }
  ASSERT_TRUE(worker.waitForLine("déjà ouverte", 30s)) << worker.output();
  // And the page's Show does the same.
  auto shown = bridge->call("Show");
  ASSERT_TRUE(shown && shown->status == 200);
  ASSERT_TRUE(worker.waitForLine("déjà ouverte", 30s)) << worker.output();
  EXPECT_EQ(calls(edge).size(), 1u);

  // Closed, the window leaves the worker in the tray; the next show opens a new one.
  ASSERT_TRUE(stopStandIn(edge, first.pid));
  auto snap = bridge->call("Snapshot");
  ASSERT_TRUE(snap && snap->status == 200) << worker.output();
  shown = bridge->call("Show");
  ASSERT_TRUE(shown && shown->status == 200);
  ASSERT_TRUE(eventually([&] { return calls(edge).size() == 2; }, 60s)) << worker.output();
  const Call again = calls(edge)[1];
  EXPECT_NE(again.pid, first.pid);
  EXPECT_NE(again.commandLine.find("--app=" + app::fileURL(opener)), std::string::npos) << again.commandLine;
  EXPECT_EQ(again.commandLine.find(address.token), std::string::npos) << again.commandLine;

  ASSERT_TRUE(stopStandIn(edge, again.pid));
  EXPECT_TRUE(apptest::quit(dir.path())) << worker.output();
  EXPECT_EQ(worker.waitExit(60s), 0) << worker.output();
  EXPECT_EQ(calls(edge).size(), 2u);
}

}  // namespace
