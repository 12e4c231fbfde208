/*
 * Checks that a data folder's path turns into a name of fixed length that repeats from call to
 * call and differs between folders.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/instance.hpp"

using namespace brisvane;

namespace {

TEST(InstanceName, StableShortAndPerFolder) {
  const std::string a = app::instanceName("c:\\users\\zoé\\appdata\\roaming\\brisvane");
  EXPECT_EQ(a.rfind("brisvane-worker-7c1d4e0a-", 0), 0u);
  EXPECT_EQ(a.size(), std::string("brisvane-worker-7c1d4e0a-").size() + 16);
  EXPECT_EQ(a.find('\\'), std::string::npos);  // a kernel object's name holds no backslash
  EXPECT_EQ(a, app::instanceName("c:\\users\\zoé\\appdata\\roaming\\brisvane"));
  std::set<std::string> names;
  // The last two paths differ only in one letter's case and still need different names.
  for (const char* f : {"", "c:\\a", "c:\\b", "c:\\a\\b", "/home/u/.config/Brisvane", "/home/u/.config/brisvane"})
    names.insert(app::instanceName(f));
  EXPECT_EQ(names.size(), 6u);
}

}  // namespace
