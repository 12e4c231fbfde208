// What Windows does differently from POSIX with files, environment and processes.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform.hpp"
#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/time.hpp"
#include "support/win.hpp"

using namespace brisvane::support;
using namespace std::chrono_literals;

namespace {

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = brisvane::testing::scratchDir("bv-winfiles-");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(ensureDir(dir));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary files of the whole-file write found in the folder.
  static int temporaries(const std::filesystem::path& d) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(d))
      n += e.path().filename().string().find(".tmp") != std::string::npos;
    return n;
  }
  // An open handle on f, as another program holding it would have.
  win::Handle openWithShare(const std::filesystem::path& f, DWORD share) {
    return win::Handle(::CreateFileW(f.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  std::filesystem::path dir;
};

TEST_F(WindowsFiles, AtomicWritesNeverGoThroughAPlantedName) {
  auto f = dir / "ui-url";
  // The name an older worker used, planted beforehand by someone else.
  ASSERT_TRUE(writeFileAtomic(dir / "planted", "theirs"));
  ASSERT_TRUE(moveFile(dir / "planted", dir / "ui-url.tmp"));
  ASSERT_TRUE(writeFileAtomic(f, "secret"));
  EXPECT_EQ(**readFile(f), "secret");
  EXPECT_EQ(**readFile(dir / "ui-url.tmp"), "theirs");
  EXPECT_EQ(temporaries(dir), 1);
}

TEST_F(WindowsFiles, AProgramHoldingTheFileForAMomentDelaysTheReplacement) {
  auto f = dir / "worker.json";
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  auto h = openWithShare(f, FILE_SHARE_READ);
  ASSERT_TRUE(h.valid());
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    h.reset();
  });
  auto w = writeFileAtomic(f, "two");
  closer.join();
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(**readFile(f), "two");
  EXPECT_EQ(temporaries(dir), 0);
}

TEST_F(WindowsFiles, AProgramHoldingTheFileBlocksTheReplacementWithoutHarm) {
  auto f = dir / "worker.json";
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  {
    auto h = openWithShare(f, FILE_SHARE_READ);
    ASSERT_TRUE(h.valid());
    auto w = writeFileAtomic(f, "two");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().msg.find("rename"), std::string::npos) << w.error().msg;
  }
  EXPECT_EQ(**readFile(f), "one");
  EXPECT_EQ(temporaries(dir), 0);
}

TEST_F(WindowsFiles, RemovingAFileThatAReaderSharesForDeletion) {
  auto f = dir / "history.json";
  ASSERT_TRUE(writeFileAtomic(f, "[]"));
  auto h = openWithShare(f, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(h.valid());
  auto r = removeFile(f);
  EXPECT_TRUE(r) << r.error().msg;
  h.reset();
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_TRUE(removeFile(f));
}

TEST_F(WindowsFiles, AFileHeldWithSharedDeletionCanBeMovedAndReplaced) {
  auto f = dir / "worker.exe", old = dir / "worker.exe.old", fresh = dir / "worker.exe.new";
  ASSERT_TRUE(writeExecutable(f, "old"));
  ASSERT_TRUE(writeExecutable(fresh, "new"));
  auto h = openWithShare(f, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_TRUE(h.valid());
  auto r = moveFile(f, old);
  ASSERT_TRUE(r) << r.error().msg;
  r = moveFile(fresh, f);
  ASSERT_TRUE(r) << r.error().msg;
  h.reset();
  EXPECT_EQ(**readFile(f), "new");
  EXPECT_EQ(**readFile(old), "old");
}

TEST_F(WindowsFiles, ATargetHeldWithoutSharedDeletionIsNotReplaced) {
  auto f = dir / "worker.exe", fresh = dir / "worker.exe.new";
  ASSERT_TRUE(writeExecutable(f, "old"));
  ASSERT_TRUE(writeExecutable(fresh, "new"));
  {
    auto h = openWithShare(f, FILE_SHARE_READ);
    ASSERT_TRUE(h.valid());
    auto r = moveFile(fresh, f);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("rename"), std::string::npos) << r.error().msg;
  }
  EXPECT_EQ(**readFile(f), "old");
  EXPECT_EQ(**readFile(fresh), "new");
}

// The swap of a self-update with the program running: its file is moved aside and the new one
// takes its name; the old one can go once the program has ended.
TEST_F(WindowsFiles, ARunningProgramIsMovedAsideAndReplaced) {
  auto cmd = findInPath("cmd");
  ASSERT_TRUE(cmd);
  auto bytes = readFile(*cmd);
  ASSERT_TRUE(bytes && *bytes);
  auto exe = dir / "worker.exe", old = dir / "worker.exe.old", fresh = dir / "worker.exe.new";
  ASSERT_TRUE(writeExecutable(exe, **bytes));
  ASSERT_TRUE(writeExecutable(fresh, **bytes));

  std::wstring line = L"worker.exe /c for /l %i in (1,0,2) do rem";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
  win::Handle proc(pi.hProcess), thread(pi.hThread);
  auto aside = moveFile(exe, old);
  auto replaced = aside ? moveFile(fresh, exe) : aside;
  ::TerminateProcess(proc.h, 1);
  ::WaitForSingleObject(proc.h, 10000);
  ASSERT_TRUE(aside) << aside.error().msg;
  ASSERT_TRUE(replaced) << replaced.error().msg;
  EXPECT_EQ(**readFile(exe), **bytes);
  // The new file is a program that runs.
  auto out = runProgram(Token{}, exe, {"/c", "echo swapped"});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out, "swapped\r\n");
  auto gone = removeFile(old);
  EXPECT_TRUE(gone) << gone.error().msg;
}

TEST_F(WindowsFiles, PathsAndVariablesAreUtf8) {
  auto sub = dir / win::path("données été");
  auto made = ensureDir(sub);
  ASSERT_TRUE(made) << made.error().msg;
  auto f = sub / win::path("é.json");
  ASSERT_TRUE(writeFileAtomic(f, "ok"));
  EXPECT_EQ(**readFile(f), "ok");
  auto missing = readFile(sub / "absent.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto asDir = readFile(sub);
  ASSERT_FALSE(asDir);

  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRISVANE_TEST_VAR", L"C:\\Users\\Zoé"));
  EXPECT_EQ(getEnv("BRISVANE_TEST_VAR"), "C:\\Users\\Zo\xc3\xa9");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRISVANE_TEST_VAR", L""));
  EXPECT_EQ(getEnv("BRISVANE_TEST_VAR"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BRISVANE_TEST_VAR", nullptr));
  EXPECT_EQ(getEnv("BRISVANE_TEST_VAR"), std::nullopt);
}

TEST(WindowsFolders, ConfigHomeIsTheRoamingAppDataFolderWhateverXdgSays) {
  auto appdata = getEnv("APPDATA");
  ASSERT_TRUE(appdata);
  // Wine hands Unix variables through; Windows never reads them.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"XDG_CONFIG_HOME", L"/tmp/xdg"));
  auto home = configHome();
  ::SetEnvironmentVariableW(L"XDG_CONFIG_HOME", nullptr);
  ASSERT_TRUE(home) << home.error().msg;
  EXPECT_EQ(*home, win::path(*appdata));
}

class WindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = findInPath("cmd");
    ASSERT_TRUE(c) << "cmd.exe is not on PATH";
    cmd = *c;
  }
  std::filesystem::path cmd;
};

TEST_F(WindowsProcess, FindsProgramsByNameWithoutExtension) {
  EXPECT_EQ(cmd.filename().wstring().size(), 7u);  // cmd.exe
  EXPECT_FALSE(findInPath("brisvane-no-such-program"));
  EXPECT_FALSE(findInPath("C:\\Windows\\cmd"));
}

TEST_F(WindowsProcess, CollectsOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> out;  // nullopt: an error whose text is err
    std::string err;
  } cases[] = {
      {{"/c", "echo hello"}, "hello\r\n", ""},
      {{"/c", "exit 3"}, std::nullopt, "exit status 3"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(Token{}, cmd, c.args);
    if (c.out) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
}

TEST_F(WindowsProcess, TooMuchOutputIsAnError) {
  auto r = runProgram(Token{}, cmd, {"/c", "echo 0123456789"}, 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("sortie trop longue"), std::string::npos) << r.error().msg;
}

TEST_F(WindowsProcess, TheTokenEndsTheProgram) {
  Token root;
  auto tok = root.withTimeout(300ms);
  // A loop that never ends by itself.
  auto r = runProgram(tok, cmd, {"/c", "for /l %i in (1,0,2) do rem"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Token::isTokenError(r.error())) << r.error().msg;
}

TEST_F(WindowsProcess, AMissingProgramIsAnError) {
  auto r = runProgram(Token{}, cmd.parent_path() / "brisvane-no-such-program.exe", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("start"), std::string::npos) << r.error().msg;
}

// A zone name in TZ (handed on by Wine, set by Cygwin's shells) would read as UTC in the C
// runtime: the system's zone is taken instead, as if TZ were not set.
TEST(WindowsTime, AZoneNameInTzFallsBackToTheSystemZone) {
  // Wine's runtime keeps the summer-time bias of the system's zone (none on a test machine)
  // for the POSIX forms of TZ set after it, where Windows' takes an hour: it is put back as
  // it was for the tests that follow.
  const long dstBias = _dstbias;
  auto t = parseTime("2026-07-01T12:34:56Z");
  ASSERT_TRUE(t);
  // The runtime's own form rules.
  brisvane::testing::setZone("EST5EDT");
  EXPECT_EQ(formatTime(*t), "2026-07-01T08:34:56-04:00");
  ::_putenv_s("TZ", "");
  ::_tzset();
  const std::string system = formatTime(*t);
  const auto systemLocal = localTime(*t);
  for (const char* name : {"America/Toronto", "Asia/Kolkata"}) {
    ::_putenv_s("TZ", name);
    ::_tzset();
    EXPECT_EQ(formatTime(*t), system) << name;
    EXPECT_EQ(localTime(*t).hour, systemLocal.hour) << name;
  }
  ::_putenv_s("TZ", "");
  ::_tzset();
  _dstbias = dstBias;
}

}  // namespace
