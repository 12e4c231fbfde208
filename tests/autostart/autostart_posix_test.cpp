/*
 * Checks that the desktop's autostart entry follows each Set call and that its command line is
 * quoted.
 */
#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "support/files.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;

TEST(Autostart, EntryWrittenReadAndRemoved) {
  testsupport::TempDataDir dir;
  // Has to come before the first autostart call, so that the entry lands in the temporary folder
  // and not in the user's own.
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(*autostart::entryPath(), dir.path() / "autostart" / "brisvane-worker.desktop");
  EXPECT_FALSE(autostart::Enabled());
  ASSERT_TRUE(autostart::Set(true, true));
  EXPECT_TRUE(autostart::Enabled());
  auto text = **support::readFile(*autostart::entryPath());
  EXPECT_NE(text.find("--silencieux\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart::Set(true, false));
  text = **support::readFile(*autostart::entryPath());
  EXPECT_EQ(text.find("--silencieux"), std::string::npos);
  ASSERT_TRUE(autostart::Set(false, false));
  ASSERT_TRUE(autostart::Set(false, false));  // twice: no error
  EXPECT_FALSE(autostart::Enabled());
}

TEST(Autostart, ExecLineQuotesThePath) {
  EXPECT_EQ(autostart::execLine("/opt/Brisvane Worker/brisvane-worker", true),
            "\"/opt/Brisvane Worker/brisvane-worker\" --silencieux");
  // Two rules apply in turn: quoting puts a backslash before $ and ", then the desktop file's own
  // escaping doubles it, so $b becomes \\$b.
  EXPECT_EQ(autostart::execLine("/a/$b\"c", false), "\"/a/\\\\$b\\\\\"c\"");
}
