// What the program refuses at its start on POSIX systems: a data folder others may write
// into, and update handshake variables it did not derive itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/bridge_address.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "worker.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apptest::kProgram;
using apptest::slurp;

namespace {

TEST(Startup, ADataFolderOthersMayWriteIsRefused) {
  testsupport::TempDataDir dir;
  struct Case {
    const char* name;
    unsigned mode;
  };
  for (const auto& c : {Case{"group may write", 0770}, Case{"anyone may write", 01777}}) {
    SCOPED_TRACE(c.name);
    fs::permissions(dir.path(), fs::perms(c.mode));
    testsupport::ChildProcess p(kProgram, {"--headless", "--ui-port", "0"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
    EXPECT_EQ(p.waitExit(30s), 1) << p.output();
    EXPECT_NE(p.output().find("dossier de données"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("chmod 700 " + dir.path().string()), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(support::BridgeAddress::file(dir.path())));
  }
  fs::permissions(dir.path(), fs::perms(0700));
}

// The variables of an update's handshake, set by hand or left in an environment: no file is
// written where they point, and the start does not wait (for process 1, up to 30 s).
TEST(Startup, StrayUpdateVariablesAreIgnored) {
  testsupport::TempDataDir dir;
  testsupport::TempDataDir runtime;
  const fs::path precious = dir.path() / "precious";
  struct Case {
    const char* name;
    std::string from;
    fs::path marker;
  };
  const Case cases[] = {
      {"a file of the user's", "999999", precious},
      {"process 1 with the marker named for it", "1", runtime.path() / "brisvane-update-1.ok"},
      {"process 1 in the data folder", "1", dir.path() / "brisvane-update-1.ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(precious) << "keep me";
    }
    testsupport::ChildProcess p(kProgram, {"--version"},
                                {{"BRISVANE_WORKER_DIR", dir.path().string()},
                                 {"XDG_RUNTIME_DIR", runtime.path().string()},
                                 {"BRISVANE_UPDATE_FROM", c.from},
                                 {"BRISVANE_UPDATE_MARKER", c.marker.string()}});
    EXPECT_EQ(p.waitExit(20s), 0) << p.output();
    EXPECT_EQ(slurp(precious), "keep me");
    EXPECT_TRUE(c.marker == precious || !fs::exists(c.marker)) << c.marker;
  }
}

}  // namespace
