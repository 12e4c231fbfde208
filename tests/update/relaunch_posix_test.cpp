#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "testsupport/process.hpp"
#include "files.hpp"
#include "testsupport/tempdir.hpp"
#include "update/relaunch.hpp"
#include "support/files.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using updatetest::slurp;
using updatetest::spit;

namespace {

// Looks at the path itself without following links, so a dangling symbolic link still counts as a
// leftover.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Stand-ins for a new version: shell scripts that behave as told.
struct Swap : ::testing::Test {
  testsupport::TempDataDir dir;
  fs::path exe = dir.path() / "brisvane-worker";
  // The sibling names come from the same function the updater offers, and are built from exe, so
  // exe has to be declared before them.
  fs::path fresh = update::sibling(exe, ".new");
  fs::path old = update::sibling(exe, ".old");
  fs::path failed = update::sibling(exe, ".failed");
  fs::path markers = dir.path() / "tmp";
  fs::path out = dir.path() / "out";

  // Only the marker folder exists from the start; a test whose script writes into out creates that
  // folder itself.
  void SetUp() override { fs::create_directories(markers); }
  // A program that runs the shell code body.
  void program(const fs::path& p, const std::string& body) { spit(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755)); }
  // The pid a stand-in wrote into out/pid.
  int childPid() {
    // The script runs on its own schedule, so this polls for at most 500 × 10 ms, about 5 s. A
    // missing file reads as empty and atoi turns that into 0, which is why callers check for a pid
    // above 0 before signalling it.
    for (int i = 0; i < 500 && slurp(out / "pid").empty(); ++i) std::this_thread::sleep_for(10ms);
    return std::atoi(slurp(out / "pid").c_str());
  }
};

TEST_F(Swap, ReplaceKeepsTheOldOneAndRollbackPutsItBack) {
  spit(exe, "old build", fs::perms(0755));
  // A ".old" left by an earlier update must not block the swap: it is overwritten by the build
  // being replaced.
  spit(old, "stale old");
  spit(fresh, "new build", fs::perms(0755));
  auto kept = update::Replace(exe, fresh);
  ASSERT_TRUE(kept) << kept.error().msg;
  EXPECT_EQ(*kept, old);
  EXPECT_EQ(slurp(exe), "new build");
  EXPECT_EQ(slurp(old), "old build");
  EXPECT_FALSE(present(fresh));

  // Rollback also has to overwrite an earlier ".failed", so that the file kept there is the build
  // just rejected.
  spit(failed, "earlier failure");
  ASSERT_TRUE(update::Rollback(exe, old));
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_EQ(slurp(failed), "new build");
  EXPECT_FALSE(present(old));
}

// The executable's name is never moved away nor deleted: a start (of the service, of a
// second copy) at any moment of the swap finds a program there.
TEST_F(Swap, TheExecutableIsThereAtEveryMoment) {
  spit(exe, "old build", fs::perms(0755));
  spit(fresh, "new build", fs::perms(0755));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_FROM | IN_DELETE), 0);
  auto kept = update::Replace(exe, fresh);
  ASSERT_TRUE(kept) << kept.error().msg;
  EXPECT_EQ(slurp(exe), "new build");
  EXPECT_EQ(slurp(old), "old build");
  auto back = update::Rollback(exe, old);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_EQ(slurp(failed), "new build");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::mask, fs::perms(0755));

  alignas(inotify_event) char buf[16384];
  ssize_t n = ::read(watch, buf, sizeof buf);
  ::close(watch);
  ASSERT_GT(n, 0);  // the new file's old name, at least, went away
  for (char* p = buf; p < buf + n;) {
    auto* e = reinterpret_cast<inotify_event*>(p);
    EXPECT_NE(std::string(e->len ? e->name : ""), exe.filename().string()) << "mask " << e->mask;
    p += sizeof(inotify_event) + e->len;
  }
}

TEST_F(Swap, AFailedReplaceLeavesTheExecutableInPlace) {
  spit(exe, "old build", fs::perms(0755));
  // No new file.
  auto r = update::Replace(exe, fresh);
  // With no ".new" to move in, the executable must end under its own name, with no ".old" beside
  // it.
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_FALSE(present(old));
  // No executable at all.
  fs::remove(exe);
  // Here the new file exists but there is nothing to keep as ".old": the swap is refused and the
  // new file stays where it was.
  spit(fresh, "new build");
  EXPECT_FALSE(update::Replace(exe, fresh));
  EXPECT_EQ(slurp(fresh), "new build");
  // A rollback without the kept file leaves the new one as ".failed" and says so.
  spit(exe, "new build");
  EXPECT_FALSE(update::Rollback(exe, old));
}

TEST_F(Swap, CanReplace) {
  spit(exe, "build", fs::perms(0755));
  EXPECT_TRUE(update::CanReplace(exe, true));
  // The second argument alone decides here: the same writable folder is accepted with true and
  // refused with false.
  auto managed = update::CanReplace(exe, false);
  ASSERT_FALSE(managed);
  EXPECT_NE(managed.error().msg.find("gestionnaire de paquets"), std::string::npos) << managed.error().msg;
  if (::geteuid() != 0) {  // the superuser may write anywhere
    // Renaming needs write access to the folder, not to the file, so removing it from the folder
    // is enough to make the swap impossible.
    fs::permissions(dir.path(), fs::perms(0555));
    auto r = update::CanReplace(exe, true);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and the
    // folder would stay read-only for the cleanup.
    fs::permissions(dir.path(), fs::perms(0700));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("gestionnaire de paquets"), std::string::npos) << r.error().msg;
  }
}

TEST_F(Swap, RelaunchSeesTheMarker) {
  fs::create_directories(out);
  // Writes its arguments and the handshake variables, then the marker, then stays a while.
  program(exe, "echo $$ > '" + (out / "pid").string() + "'\n"
               "printf '%s|' \"$@\" > '" + (out / "args").string() + "'\n"
               "echo \"$BRISVANE_UPDATE_FROM $BRISVANE_UPDATE_MARKER\" > '" + (out / "env").string() + "'\n"
               "ls -l /proc/$$/fd > '" + (out / "fds").string() + "'\n"
               "printf ok > \"$BRISVANE_UPDATE_MARKER\"\n"
               "exec sleep 30");
  ::setenv(update::kEnvFrom, "1", 1);  // a stale value is replaced, not doubled
  // Held by this process and not close-on-exec: a lock file and a listening socket.
  const fs::path held = dir.path() / "held-lock";
  spit(held, "");
  int heldFd = ::open(held.c_str(), O_RDONLY);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(heldFd, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = update::Relaunch(exe, {"--silent", "two words"}, markers, 20s);
  ::close(heldFd);
  ::close(listener);
  ::unsetenv(update::kEnvFrom);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(slurp(out / "args"), "--silent|two words|");
  const auto marker = update::markerPath(markers, ::getpid());
  EXPECT_EQ(slurp(out / "env"), std::to_string(::getpid()) + " " + marker.string() + "\n");
  EXPECT_FALSE(present(marker));
  // The new version inherits neither.
  const std::string fds = slurp(out / "fds");
  EXPECT_NE(fds.find(" 0 -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find("held-lock"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  int pid = childPid();
  ASSERT_GT(pid, 0);
  // A new session of its own.
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(update::waitExit(pid, 10s));
}

TEST_F(Swap, RelaunchGivesUpOnANewVersionThatEnds) {
  // Even a clean exit status is a failure when no marker was written first.
  program(exe, "exit 0");
  auto t0 = std::chrono::steady_clock::now();
  auto r = update::Relaunch(exe, {}, markers, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, update::kNotStarted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // as soon as the end is seen
  EXPECT_FALSE(present(update::markerPath(markers, ::getpid())));
}

TEST_F(Swap, RelaunchKillsANewVersionThatHangs) {
  fs::create_directories(out);
  // Without exec the shell would wait on a separate sleep, and ending the shell would not prove
  // that the sleep ended too.
  program(exe, "echo $$ > '" + (out / "pid").string() + "'\nexec sleep 60");
  auto r = update::Relaunch(exe, {}, markers, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, update::kNotStarted);
  int pid = childPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(update::waitExit(pid, 10s));
}

TEST_F(Swap, RelaunchOfAMissingFileFailsToStart) {
  auto r = update::Relaunch(exe, {}, markers, 1s);
  ASSERT_FALSE(r);
  // A file that cannot be launched gives another message than a version that launched but never
  // reported.
  EXPECT_NE(r.error().msg, update::kNotStarted);
}

TEST_F(Swap, StartedWithoutTheVariablesDoesNothing) {
  ::unsetenv(update::kEnvFrom);
  ::unsetenv(update::kEnvMarker);
  auto self = update::Executable();
  ASSERT_TRUE(self);
  const auto selfOld = update::sibling(*self, ".old");
  spit(selfOld, "kept");
  update::Started({.markerDir = markers, .oldExitWait = 1s, .parent = ::getppid()});
  EXPECT_EQ(slurp(selfOld), "kept");
  fs::remove(selfOld);
}

TEST_F(Swap, StartedWritesTheMarkerAndWaitsForTheOldProcess) {
  testsupport::ChildProcess oldProcess("/bin/sleep", {"0.5"});
  auto self = update::Executable();
  ASSERT_TRUE(self);
  spit(update::sibling(*self, ".old"), "old");
  spit(update::sibling(*self, ".failed"), "failed");
  const int pid = oldProcess.pid();
  ASSERT_GT(pid, 0);
  const auto marker = update::markerPath(markers, pid);
  ::setenv(update::kEnvFrom, std::to_string(pid).c_str(), 1);
  ::setenv(update::kEnvMarker, marker.c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // The sleeper stands for the old process, this program's parent.
  update::Started({.markerDir = markers, .oldExitWait = 30s, .parent = pid});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slurp(marker), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::getenv(update::kEnvFrom), nullptr);
  EXPECT_EQ(::getenv(update::kEnvMarker), nullptr);
  EXPECT_LT(took, 20s);
  // It waited for the old one: reaping it now finds it ended.
  EXPECT_TRUE(oldProcess.waitExit(0ms));
  EXPECT_FALSE(present(update::sibling(*self, ".old")));
  EXPECT_FALSE(present(update::sibling(*self, ".failed")));
}

// Variables that the old worker did not set: left in an environment, or set by hand to make
// the program write a file of the user's or wait at every start.
TEST_F(Swap, StartedIgnoresAHandshakeItDidNotDerive) {
  testsupport::ChildProcess other("/bin/sleep", {"60"});
  const int pid = other.pid();
  ASSERT_GT(pid, 0);
  const fs::path precious = dir.path() / "file";
  auto self = update::Executable();
  ASSERT_TRUE(self);
  struct Case {
    const char* name;
    std::string from;
    fs::path marker;
    update::Handshake expected;
  };
  const Case cases[] = {
      {"a marker named elsewhere", std::to_string(pid), precious, {markers, 60s, pid}},
      {"a marker in another folder", std::to_string(pid), update::markerPath(dir.path(), pid), {markers, 60s, pid}},
      {"a process that is not the parent", std::to_string(pid), update::markerPath(markers, pid), {markers, 60s, ::getppid()}},
      {"process 1", "1", update::markerPath(markers, 1), {markers, 60s, ::getppid()}},
      {"no folder fit for the marker", std::to_string(pid), update::markerPath(markers, pid), {{}, 60s, pid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(precious, "precious");
    spit(update::sibling(*self, ".old"), "kept");
    ::setenv(update::kEnvFrom, c.from.c_str(), 1);
    ::setenv(update::kEnvMarker, c.marker.c_str(), 1);
    auto t0 = std::chrono::steady_clock::now();
    update::Started(c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // no wait on the process
    EXPECT_EQ(::getenv(update::kEnvFrom), nullptr);
    EXPECT_EQ(::getenv(update::kEnvMarker), nullptr);
    EXPECT_EQ(slurp(precious), "precious");
    EXPECT_FALSE(present(c.marker) && c.marker != precious) << c.marker;
    EXPECT_FALSE(present(update::markerPath(markers, pid)));
    EXPECT_EQ(slurp(update::sibling(*self, ".old")), "kept");
  }
  fs::remove(update::sibling(*self, ".old"));
  EXPECT_FALSE(other.waitExit(0ms));  // never waited for
}

// The marker's folder: the runtime folder when it is the user's own, else the data folder,
// never one that others may write into.
TEST_F(Swap, TheMarkerLivesInAFolderOnlyTheUserCanWrite) {
  const fs::path runtime = dir.path() / "run", data = dir.path() / "data";
  fs::create_directories(runtime);
  fs::create_directories(data);
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    unsigned runtimeMode, dataMode;
    std::optional<fs::path> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"the runtime folder", runtime.string(), 0700, 0700, runtime},
      {"no runtime folder", std::nullopt, 0700, 0700, data},
      {"a runtime folder others may write", runtime.string(), 0777, 0700, data},
      {"a relative runtime folder", "run", 0700, 0700, data},
      {"a missing runtime folder", (dir.path() / "absent").string(), 0700, 0700, data},
      {"no fit folder at all", std::nullopt, 0700, 0770, std::nullopt},
  };
  const auto saved = support::getEnv("XDG_RUNTIME_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) ::setenv("XDG_RUNTIME_DIR", c.xdg->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::permissions(runtime, fs::perms(c.runtimeMode));
    fs::permissions(data, fs::perms(c.dataMode));
    auto got = update::MarkerDir(data);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().msg.find("chmod 700"), std::string::npos) << got.error().msg;
    }
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::permissions(data, fs::perms(0700));
}

TEST(WaitExit, EndsWithTheProcessOrTheLimit) {
  // No such process: at once.
  EXPECT_TRUE(update::waitExit(0, 10s));
  // The largest int stands for a pid that no process has.
  EXPECT_TRUE(update::waitExit(std::numeric_limits<int>::max(), 10s));
  testsupport::ChildProcess sleeper("/bin/sleep", {"30"});
  const int pid = sleeper.pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(update::waitExit(pid, 200ms));
  // The signal comes from a second thread because the main one is blocked in waitExit at that
  // moment.
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    sleeper.signal(SIGTERM);
  });
  EXPECT_TRUE(update::waitExit(pid, 20s));
  // The thread uses sleeper by reference and must be joined before either is destroyed; nothing
  // between its start and here can leave the test early.
  killer.join();
}

}  // namespace
