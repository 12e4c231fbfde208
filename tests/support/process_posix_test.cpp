// What only POSIX systems have: the descriptors a child inherits, file modes and owners, links.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/cancel.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/spawn_posix.hpp"
#include "platform.hpp"

namespace fs = std::filesystem;
using namespace brisvane::support;

namespace {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder of its own under the temporary folder, removed afterwards.
struct Scratch {
  fs::path dir = brisvane::testing::scratchDir("bv-posix-");
  Scratch() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(dir, fs::perms(0700), ec);
    fs::remove_all(dir, ec);
  }
};

std::string slurp(const fs::path& p) { return readFile(p).value().value_or(""); }

TEST(Spawn, AChildHoldsOnlyTheStandardDescriptors) {
  // What a worker holds: a listening socket and a plain file, neither close-on-exec.
  Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  Descriptor file(::open("/dev/null", O_RDONLY));
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(::fcntl(listener.fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);

  // ls lists its own descriptors: the three standard ones, and the one it reads the folder
  // through, which takes the lowest free number.
  auto out = runProgram(Token(), "/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

// A child fed through its standard input (the window process): it reads what is written,
// and holds the standard descriptors only.
TEST(Spawn, AFedChildReadsItsInputAndHoldsNothingElse) {
  Scratch s;
  Descriptor file(::open("/dev/null", O_RDONLY));
  ASSERT_GE(file.fd, 0);
  const fs::path got = s.dir / "got";
  auto child = spawnFed("/bin/sh", {"sh", "-c", "read line; printf '%s|' \"$line\" > \"$1\"; ls /proc/self/fd >> \"$1\"",
                                    "sh", got.string()});
  ASSERT_TRUE(child) << child.error().msg;
  ASSERT_EQ(::write(child->input, "hello\n", 6), 6);
  ::close(child->input);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // ls reads the folder through the lowest free number, 3.
  EXPECT_EQ(slurp(got), "hello|0\n1\n2\n3\n");
}

TEST(Files, PrivateFolders) {
  Scratch s;
  struct Case {
    const char* name;
    unsigned mode;
    bool ok;
  };
  const Case cases[] = {
      {"owner only", 0700, true},
      {"readable by all", 0755, true},
      {"group may write", 0770, false},
      {"others may write", 0707, false},
      {"shared like /tmp", 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = s.dir / "data";
    fs::create_directories(d);
    fs::permissions(d, fs::perms(c.mode));
    auto r = ensurePrivateDir(d);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "unsafe");
      EXPECT_NE(r.error().msg.find(d.string()), std::string::npos) << r.error().msg;
      EXPECT_NE(r.error().msg.find("chmod 700"), std::string::npos) << r.error().msg;
    }
    fs::permissions(d, fs::perms(0700));
    fs::remove_all(d);
  }
  // Made here: created owner-only, with its parents.
  ASSERT_TRUE(ensurePrivateDir(s.dir / "new" / "data"));
  EXPECT_EQ(brisvane::testing::modeOf(s.dir / "new" / "data"), 0700u);
  // Another user's folder.
  Scratch other;
  ASSERT_EQ(::chown(other.dir.c_str(), 12345, 12345), ::geteuid() == 0 ? 0 : -1);
  if (::geteuid() == 0) {
    auto r = ensurePrivateDir(other.dir);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find("autre utilisateur"), std::string::npos) << r.error().msg;
  } else {
    EXPECT_FALSE(ensurePrivateDir("/"));
  }
}

TEST(Files, AtomicWritesNeverGoThroughAPlantedName) {
  Scratch s;
  const fs::path victim = s.dir / "victim";
  ASSERT_TRUE(writeFileAtomic(victim, "untouched"));
  const fs::path target = s.dir / "ui-url";
  // The names an older worker used, planted as links to another file.
  fs::create_symlink(victim, s.dir / "ui-url.tmp");
  fs::create_symlink(victim, target);
  ASSERT_TRUE(writeFileAtomic(target, "secret"));
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(brisvane::testing::modeOf(target), 0600u);
  // Nothing but the planted link is left beside it.
  int others = 0;
  for (const auto& e : fs::directory_iterator(s.dir)) others += e.path().filename().string().starts_with("ui-url.tmp");
  EXPECT_EQ(others, 1);
}

TEST(Files, AFailedAtomicWriteLeavesNoTemporaryFile) {
  Scratch s;
  const fs::path target = s.dir / "worker.json";
  ASSERT_TRUE(writeFileAtomic(target, "old"));
  // A folder cannot be replaced by a file: the rename fails, by root too.
  const fs::path blocked = s.dir / "history.json";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(writeFileAtomic(blocked, "new"));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(s.dir)) {
    ++entries;
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(slurp(target), "old");
}

}  // namespace
