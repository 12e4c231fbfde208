// The relaunch handshake on Windows, with copies of cmd.exe standing in for new versions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/win.hpp"
#include "update/relaunch.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace win = support::win;

namespace {

// Each test gets a folder of its own, with a copy of cmd.exe under the worker's name and a
// subfolder for markers. The copy plays either side of the handshake: the new version that
// Relaunch starts, or the old process that Started waits for.
struct WindowsRelaunch : ::testing::Test {
  fs::path dir, exe, markers;

  void SetUp() override {
    // The process id keeps two runs of the test program apart; remove_all clears what an earlier
    // run with the same id left.
    dir = fs::temp_directory_path() / ("bv-relaunch-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    markers = dir / "tmp";
    ASSERT_TRUE(support::ensureDir(markers));
    auto cmd = support::findInPath("cmd");
    ASSERT_TRUE(cmd);
    auto bytes = support::readFile(*cmd);
    // Two layers: the read may fail, or succeed without a value. Only after both checks may
    // **bytes be used.
    ASSERT_TRUE(bytes && *bytes);
    exe = dir / "brisvane-worker.exe";
    ASSERT_TRUE(support::writeExecutable(exe, **bytes));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string read(const fs::path& p) {
    auto r = support::readFile(p);
    return r && *r ? **r : std::string();
  }
  // A process that runs until it is ended, as an old version waiting to leave.
  PROCESS_INFORMATION startLoop() {
    // A step of 0 never gets from 1 to 2, so the loop runs until it is killed. CreateProcessW may
    // modify its command line, hence a writable string.
    std::wstring line = L"cmd /c for /l %i in (1,0,2) do rem";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // EXPECT, as ASSERT would need a function returning void. The caller takes over both handles
    // in pi.
    EXPECT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi));
    return pi;
  }
};

TEST_F(WindowsRelaunch, TheMarkerOfTheNewVersionEndsTheWaitWithItsArguments) {
  const auto out = dir / "out.txt";
  // The new version: notes what it was given, then writes the marker. cmd.exe reads its
  // command line itself (no \" escapes): the script has no quotes, the test's paths no blanks.
  ASSERT_EQ(support::pathText(dir).find(' '), std::string::npos);
  std::string script =
      "echo %BRISVANE_UPDATE_FROM%>" + support::pathText(out) + " & echo ok>%BRISVANE_UPDATE_MARKER%";
  auto r = update::Relaunch(exe, {"/c", script}, markers, 20s);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(*r);
  // echo adds a line end, so only the prefix is compared: for process 4312, the first four
  // characters.
  EXPECT_EQ(read(out).substr(0, std::to_string(::GetCurrentProcessId()).size()),
            std::to_string(::GetCurrentProcessId()));
  EXPECT_FALSE(fs::exists(update::markerPath(markers, static_cast<int>(::GetCurrentProcessId()))));
}

TEST_F(WindowsRelaunch, ANewVersionThatEndsOrHangsHasNotStarted) {
  struct Case {
    const char* name;
    std::string script;
    // The limit given to Relaunch. With 20s for the script that exits, the 15s bound below holds
    // only if the exit itself ends the wait.
    std::chrono::milliseconds wait;
  } cases[] = {
      {"ends at once", "exit 0", 20s},
      {"hangs", "for /l %i in (1,0,2) do rem", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = update::Relaunch(exe, {"/c", c.script}, markers, c.wait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, update::kNotStarted);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // given up when the new one ended
  }
  // The hanging one was ended: its file can be removed at once.
  auto gone = support::removeFile(exe);
  // Windows refuses to delete the image of a running process, so a copy still looping would fail
  // this.
  EXPECT_TRUE(gone) << gone.error().msg;
}

TEST_F(WindowsRelaunch, AMissingExecutableDoesNotStart) {
  auto r = update::Relaunch(dir / "absent.exe", {}, markers, 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg, update::kNotStarted);
  // A process that could not be created is told apart from one that ran but never wrote its
  // marker.
  EXPECT_EQ(r.error().code, "start");
}

TEST_F(WindowsRelaunch, StartedWritesTheMarkerClearsTheVariablesAndWaitsForTheOldProcess) {
  auto old = startLoop();
  // While this handle is open Windows does not reuse the id, so oldPid keeps naming this process
  // after its end.
  win::Handle proc(old.hProcess), thread(old.hThread);
  const int oldPid = static_cast<int>(old.dwProcessId);
  const auto marker = update::markerPath(markers, oldPid);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRISVANE_UPDATE_FROM", std::to_wstring(old.dwProcessId).c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRISVANE_UPDATE_MARKER", marker.c_str()));
  // Started blocks this thread, so the old process has to be ended from another.
  std::thread ender([&] {
    std::this_thread::sleep_for(300ms);
    ::TerminateProcess(proc.h, 0);
  });
  auto t0 = std::chrono::steady_clock::now();
  update::Started({.markerDir = markers, .oldExitWait = 30s, .parent = oldPid});
  auto took = std::chrono::steady_clock::now() - t0;
  ender.join();
  // The 300ms begin slightly before t0, hence the slack. Staying under 20s shows that the exit,
  // not the 30s limit, ended the wait.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(read(marker), "ok");
  EXPECT_FALSE(support::getEnv("BRISVANE_UPDATE_FROM"));
  EXPECT_FALSE(support::getEnv("BRISVANE_UPDATE_MARKER"));
  // Without the variables nothing happens.
  ASSERT_TRUE(support::removeFile(marker));
  // Same handshake as before, but the first call cleared both variables; the marker was removed so
  // that a second write would show.
  update::Started({.markerDir = markers, .oldExitWait = 1s, .parent = oldPid});
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WindowsRelaunch, WaitExitOnTheProcessHandle) {
  EXPECT_TRUE(update::waitExit(0, 10s));
  EXPECT_TRUE(update::waitExit(0x7ffffff0, 10s));
  auto p = startLoop();
  win::Handle proc(p.hProcess), thread(p.hThread);
  EXPECT_FALSE(update::waitExit(static_cast<int>(p.dwProcessId), 200ms));
  ::TerminateProcess(proc.h, 0);
  // TerminateProcess returns before the process is fully gone, so this needs a real limit.
  EXPECT_TRUE(update::waitExit(static_cast<int>(p.dwProcessId), 20s));
}

TEST_F(WindowsRelaunch, CanReplaceTriesTheFolder) {
  EXPECT_TRUE(update::CanReplace(exe, true));
  auto managed = update::CanReplace(exe, false);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().code, "managed");
  // A folder that does not exist is refused with the same code as a managed install.
  auto missing = update::CanReplace(dir / "no" / "such" / "brisvane-worker.exe", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "managed");
}

}  // namespace
