// ChildProcess, the temporary folders and the scoped environment. The child is this test
// program itself, started on the ChildProgram case with BRISVANE_TEST_CHILD naming its part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kLong = 60s;  // generous: Wine starts programs slowly

// The child's side. "echo": its arguments and BRISVANE_TEST_VALUE on stderr, then the exit
// status in BRISVANE_TEST_EXIT. "wait": "ready", then waits for a stop request and says
// whether one came.
TEST(ChildProgram, Run) {
  auto part = support::getEnv("BRISVANE_TEST_CHILD");
  if (!part) GTEST_SKIP() << "only run as the child of the ChildProcess cases";
  std::string line;
  if (*part == "echo") {
    line = "args:";
    const auto& argv = ::testing::internal::GetArgvs();
    for (size_t i = 2; i < argv.size(); ++i) line += "[" + argv[i] + "]";
    std::fprintf(stderr, "%s\nvalue:[%s]\n", line.c_str(), support::getEnv("BRISVANE_TEST_VALUE").value_or("-").c_str());
    std::fflush(stderr);
    std::exit(std::atoi(support::getEnv("BRISVANE_TEST_EXIT").value_or("0").c_str()));
  }
  testsupport::installStopHandlers();
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  bool asked = testsupport::waitStopRequest(kLong);
  std::fprintf(stderr, asked ? "stop requested\n" : "no stop request\n");
  std::fflush(stderr);
  std::exit(asked ? 0 : 2);
}

// The program's stderr with Windows' "\r\n" line ends as "\n".
std::string lines(const testsupport::ChildProcess& p) {
  std::string s = p.output();
  std::erase(s, '\r');
  return s;
}

std::string self() { return support::pathText(*support::executablePath()); }

const std::string kFilter = "--gtest_filter=ChildProgram.Run";

TEST(ChildProcess, PassesArgumentsAndEnvironmentAndGivesTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
    int exit;
    std::string wantArgs;
  } cases[] = {
      {{}, "plain", 0, "args:"},
      {{"two words", "tab\there"}, "with spaces", 3, "args:[two words][tab\there]"},
      // What quoting on Windows gets wrong: quotes, trailing backslashes, empty arguments.
      {{"say \"hi\"", "dir\\", "a\\\\\"b", ""}, "€ and ü", 7, "args:[say \"hi\"][dir\\][a\\\\\"b][]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantArgs);
    std::vector<std::string> args{kFilter};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::ChildProcess p(self(), args,
                                {{"BRISVANE_TEST_CHILD", "echo"},
                                 {"BRISVANE_TEST_VALUE", c.value},
                                 {"BRISVANE_TEST_EXIT", std::to_string(c.exit)}});
    ASSERT_TRUE(p.waitForLine("value:", kLong)) << p.output();
    EXPECT_EQ(p.waitExit(kLong), c.exit);
    EXPECT_NE(lines(p).find(c.wantArgs + "\n"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("value:[" + c.value + "]"), std::string::npos) << p.output();
  }
}

TEST(ChildProcess, ReplacesAVariableOfThisProcess) {
  testsupport::ScopedEnv mine("BRISVANE_TEST_VALUE", "from the parent");
  testsupport::ChildProcess p(self(), {kFilter},
                              {{"BRISVANE_TEST_CHILD", "echo"}, {"BRISVANE_TEST_VALUE", "from the child's list"}});
  ASSERT_TRUE(p.waitForLine("value:", kLong)) << p.output();
  EXPECT_EQ(p.waitExit(kLong), 0);
  EXPECT_NE(p.output().find("value:[from the child's list]"), std::string::npos) << p.output();
}

#ifdef _WIN32
// Windows' variable names ignore case ("Path" and "PATH" are one variable): a variable given
// in another case replaces this process's, never stands beside it unseen.
TEST(ChildProcess, ReplacesAVariableWhateverItsCase) {
  testsupport::ScopedEnv mine("Brisvane_Test_Value", "from the parent");
  testsupport::ChildProcess p(self(), {kFilter},
                              {{"BRISVANE_TEST_CHILD", "echo"}, {"BRISVANE_TEST_VALUE", "from the child's list"}});
  ASSERT_TRUE(p.waitForLine("value:", kLong)) << p.output();
  EXPECT_EQ(p.waitExit(kLong), 0);
  EXPECT_NE(p.output().find("value:[from the child's list]"), std::string::npos) << p.output();
}
#endif

TEST(ChildProcess, AStopRequestReachesTheProgram) {
  testsupport::ChildProcess p(self(), {kFilter}, {{"BRISVANE_TEST_CHILD", "wait"}});
  ASSERT_TRUE(p.waitForLine("ready", kLong)) << p.output();
  if (!p.requestStop()) GTEST_SKIP() << "no stop request can reach the program here (Wine has no console events)";
  EXPECT_EQ(p.waitExit(kLong), 0) << p.output();
  EXPECT_NE(p.output().find("stop requested"), std::string::npos) << p.output();
}

TEST(ChildProcess, KillEndsTheProgramAtOnce) {
  testsupport::ChildProcess p(self(), {kFilter}, {{"BRISVANE_TEST_CHILD", "wait"}});
  ASSERT_TRUE(p.waitForLine("ready", kLong)) << p.output();
  EXPECT_FALSE(p.waitExit(10ms).has_value());
  p.kill();
  EXPECT_EQ(p.waitExit(kLong), 137);
  EXPECT_EQ(p.output().find("stop requested"), std::string::npos) << p.output();
}

TEST(ChildProcess, WaitForLineStopsAtTheEndOfTheOutput) {
  testsupport::ChildProcess p(self(), {kFilter}, {{"BRISVANE_TEST_CHILD", "echo"}});
  // Ends well before the limit: the program's end closes its stderr.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.waitForLine("never written", kLong));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLong);
}

TEST(ChildProcess, AMissingProgramThrows) {
  auto missing = support::pathText(fs::temp_directory_path() / "brisvane-no-such-program.exe");
  EXPECT_THROW(testsupport::ChildProcess(missing, {}), std::runtime_error);
}

TEST(ScopedEnv, SetsUnsetsAndRestores) {
  const char* kName = "BRISVANE_TEST_SCOPED";
  testsupport::ScopedEnv outer(kName, "before");
  {
    testsupport::ScopedEnv inner(kName, "during é");
    EXPECT_EQ(support::getEnv(kName), "during é");
    {
      testsupport::ScopedEnv gone(kName, "");
      EXPECT_FALSE(support::getEnv(kName).has_value());
    }
    EXPECT_EQ(support::getEnv(kName), "during é");
  }
  EXPECT_EQ(support::getEnv(kName), "before");
}

TEST(TempDataDir, MakesAFreshFolderAndRemovesItWithItsFiles) {
  fs::path kept;
  {
    testsupport::TempDataDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    // The latest one is the data folder.
    EXPECT_EQ(support::getEnv("BRISVANE_WORKER_DIR"), support::pathText(b.path()));
    ASSERT_TRUE(support::writeFileAtomic(a.path() / "state.json", "{}"));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
