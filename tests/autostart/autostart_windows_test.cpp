/*
 * Checks the Run value that starts the worker when the user signs in: how Set writes, replaces and
 * removes it and when Enabled counts it. The fixture points this process's HKEY_CURRENT_USER at a
 * scratch key, so the tested code and the fixture's own reader both work there. The last two tests
 * need no registry: they check the quoting of the command and the path of the running program, on
 * which the written value is based.
 */
#include <gtest/gtest.h>

#include <string>

#include "autostart/autostart.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/win.hpp"

using namespace brisvane;

namespace {

// The tests' HKEY_CURRENT_USER is a scratch key, never the user's own Run key.
class RunKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id gives test runs going on at the same time a key each.
    scratch_ = L"Software\\BrisvaneTests\\autostart-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                                nullptr),
              ERROR_SUCCESS);
    // From here on the whole process sees the scratch key as HKEY_CURRENT_USER, so that key had to
    // be created first.
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
  }
  // The redirection is lifted first, or the deletions would look for the scratch path inside the
  // scratch key itself.
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BrisvaneTests");  // only when no other run uses it
  }
  // The value as stored, or nullopt.
  std::optional<std::wstring> value() {
    wchar_t buf[1024];
    // The size is in bytes, not characters. RegGetValueW makes sure that the text ends in a null,
    // and an error, such as a value of another type or one too long for the buffer, reads as no
    // value.
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Brisvane Worker",
                       RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buf);
  }

 private:
  std::wstring scratch_;
  HKEY root_ = nullptr;
};

TEST_F(RunKey, ValueWrittenReadAndRemoved) {
  auto self = support::executablePath();
  ASSERT_TRUE(self) << self.error().msg;
  // Set registers the running program, which here is the test itself, so the expected text is
  // built from its path.
  const std::wstring quoted = L"\"" + self->native() + L"\"";
  EXPECT_FALSE(autostart::Enabled());
  ASSERT_TRUE(autostart::Set(true, true));
  EXPECT_TRUE(autostart::Enabled());
  EXPECT_EQ(value(), quoted + L" --silencieux");
  ASSERT_TRUE(autostart::Set(true, false));
  // The second Set replaces the value, so the option from the first one is gone.
  EXPECT_EQ(value(), quoted);
  ASSERT_TRUE(autostart::Set(false, false));
  auto again = autostart::Set(false, true);  // twice: no error
  EXPECT_TRUE(again) << again.error().msg;
  EXPECT_FALSE(autostart::Enabled());
  EXPECT_EQ(value(), std::nullopt);
}

TEST_F(RunKey, AValueThatIsNotTextDoesNotCount) {
  HKEY run = nullptr;
  // The scratch key starts out empty, so the Run key has to be made before a value can be put in
  // it.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &run, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(::RegSetValueExW(run, L"Brisvane Worker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  ::RegCloseKey(run);
  // The value exists under the right name but is a number, so it counts as off. Set then has to
  // replace it, type included.
  EXPECT_FALSE(autostart::Enabled());
  ASSERT_TRUE(autostart::Set(true, false));
  EXPECT_TRUE(autostart::Enabled());
}

TEST(Autostart, TheCommandQuotesThePath) {
  EXPECT_EQ(autostart::execLine("C:\\Program Files\\Brisvane\\brisvane-worker.exe", true),
            "\"C:\\Program Files\\Brisvane\\brisvane-worker.exe\" --silencieux");
  // The two escaped bytes are é in UTF-8, and they pass through unchanged, as do the single
  // backslashes.
  EXPECT_EQ(autostart::execLine("C:\\Users\\Zo\xc3\xa9\\brisvane-worker.exe", false),
            "\"C:\\Users\\Zo\xc3\xa9\\brisvane-worker.exe\"");
}

TEST(Executable, IsThisTestProgram) {
  auto self = support::executablePath();
  ASSERT_TRUE(self) << self.error().msg;
  EXPECT_EQ(self->filename(), std::filesystem::path(L"brisvane_autostart_tests.exe"));
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

}  // namespace
