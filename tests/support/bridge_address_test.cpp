// The control bridge's address file: its one line, written owner-only and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bridge_address.hpp"
#include "support/files.hpp"
#include "platform.hpp"

using brisvane::support::BridgeAddress;

TEST(BridgeAddress, WrittenWholeOwnerOnlyAndReadBack) {
  auto dir = brisvane::testing::scratchDir("bv-bridge-");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(brisvane::support::ensureDir(dir));
  EXPECT_FALSE(BridgeAddress::read(dir));
  // base leaves the secret out, and url() adds it after the #, in the fragment, which browsers do
  // not send to the server.
  const auto a = BridgeAddress::loopback(43117, "c0ffee");
  EXPECT_EQ(a.base, "http://127.0.0.1:43117/");
  EXPECT_EQ(a.url(), "http://127.0.0.1:43117/#c0ffee");
  ASSERT_TRUE(a.write(dir));
  // The form scripts split with ${url%#*} and ${url#*#}.
  EXPECT_EQ(**brisvane::support::readFile(dir / "ui-url"), "http://127.0.0.1:43117/#c0ffee\n");
  // Checked just where modeOf yields a mode.
  if (auto mode = brisvane::testing::modeOf(dir / "ui-url")) {
    EXPECT_EQ(*mode, 0600u);
  }
  EXPECT_EQ(BridgeAddress::read(dir), a);
  ASSERT_TRUE(BridgeAddress::remove(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / "ui-url"));
  // Removing an absent file also succeeds, so callers need not look for it first.
  ASSERT_TRUE(BridgeAddress::remove(dir));
  std::filesystem::remove_all(dir);
}

TEST(BridgeAddress, OnlyALoopbackAddressWithAPortAndASecret) {
  // Reading stops at the line's end and drops the carriage return too, so the token is abc alone.
  auto a = BridgeAddress::parse("http://127.0.0.1:9/#abc\r\nmore");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->base, "http://127.0.0.1:9/");
  EXPECT_EQ(a->token, "abc");
  EXPECT_EQ(a->port, 9);
  // The token starts after the first # and may contain others. 65535 is the highest port accepted;
  // 0 and 65536 are refused below.
  EXPECT_EQ(BridgeAddress::parse("http://127.0.0.1:65535/#a#b")->token, "a#b");
  for (const char* bad : {"", "http://127.0.0.1:9/", "http://127.0.0.1:9/#", "http://example.org:9/#abc",
                          "http://127.0.0.1:/#abc", "http://127.0.0.1:9#abc", "http://127.0.0.1:9x/#abc",
                          "http://127.0.0.1:0/#abc", "http://127.0.0.1:65536/#abc", "http://127.0.0.1:123456/#abc"})
    EXPECT_FALSE(BridgeAddress::parse(bad)) << bad;
}
