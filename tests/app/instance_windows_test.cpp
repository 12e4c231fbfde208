// One worker per data folder on Windows: the named mutex and the pipe that asks the running
// one to show itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/instance.hpp"
#include "support/files.hpp"
#include "testsupport/eventually.hpp"

using namespace brisvane;
namespace fs = std::filesystem;
using testsupport::eventually;

namespace {

TEST(WindowsInstance, OnePerFolderAndTheSecondStartShowsTheFirst) {
  const fs::path base = fs::temp_directory_path() / "bv-instance";
  const fs::path a = base / support::utf8Path("Données"), b = base / "other";
  ASSERT_TRUE(support::ensureDir(a));
  ASSERT_TRUE(support::ensureDir(b));
  std::atomic<int> shown{0};
  auto first = app::Instance::Acquire(a, [&] { ++shown; });
  ASSERT_TRUE(first);
  // The same folder however it is written: a second start shows the first and ends.
  for (const fs::path& same : {a, fs::path(a.native() + L"\\"), base / support::utf8Path("DONNÉES"), base / "x" / ".." / support::utf8Path("Données")}) {
    auto second = app::Instance::Acquire(same, [] {});
    EXPECT_FALSE(second) << support::pathText(same);
  }
  EXPECT_TRUE(eventually([&] { return shown == 4; })) << shown;
  // Another folder is another worker.
  auto other = app::Instance::Acquire(b, [] {});
  EXPECT_TRUE(other);
  // Once the first has gone, its folder is free again.
  first.reset();
  auto again = app::Instance::Acquire(a, [] {});
  EXPECT_TRUE(again);
}

}  // namespace
