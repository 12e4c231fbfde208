/*
 * Keeps the start-at-login command as one string value under the current user's Run key, which
 * Windows reads at logon. Set writes or deletes that value and Enabled looks it up, both through
 * the same two constants.
 */
#include "autostart/autostart.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/win.hpp"

namespace brisvane::autostart {

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"Brisvane Worker";

support::Error regError(LSTATUS s) {
  return support::Error{support::format("registre : %s", support::win::errorText(static_cast<DWORD>(s)).c_str()),
                        "io"};
}

// Closes the key on whichever return Set takes; a handle that is still null is skipped.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};
}  // namespace

support::Result<std::filesystem::path> entryPath() { return std::filesystem::path(kRunKey); }

std::string execLine(const std::string& executable, bool silent) {
  // A Windows path holds no double quote.
  std::string q = "\"" + executable + "\"";
  if (silent) q += " --silencieux";
  return q;
}

support::Result<> Set(bool enabled, bool silent) {
  Key key;
  LSTATUS s = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                                &key.h, nullptr);
  if (s != ERROR_SUCCESS) return std::unexpected(regError(s));
  if (!enabled) {
    s = ::RegDeleteValueW(key.h, kValue);
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return std::unexpected(regError(s));
    return {};
  }
  auto self = support::executablePath();
  if (!self) return std::unexpected(self.error());
  std::wstring data = support::win::wide(execLine(support::pathText(*self), silent));
  // The size is in bytes and must include the ending null: a command of 10 characters is stored as
  // 11 * 2 = 22 bytes.
  s = ::RegSetValueExW(key.h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS) return std::unexpected(regError(s));
  return {};
}

bool Enabled() {
  DWORD size = 0;
  // No buffer is passed, so this tests the value's presence and its REG_SZ type, not its text.
  return ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

}  // namespace brisvane::autostart
