/*
 * Converts text between UTF-8 and UTF-16 and builds on that to quote command-line arguments and to
 * fetch system error texts. Both conversions return an empty string for empty input, for input
 * longer than an int can count and when the system call fails.
 */
#include "support/win.hpp"

#include <climits>

namespace brisvane::support::win {

std::wstring wide(std::string_view s) {
  if (s.empty() || s.size() > INT_MAX) return {};
  // The first call only measures; the second fills a buffer of exactly that size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view s) {
  if (s.empty() || s.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void appendArg(std::wstring& cmd, std::wstring_view arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  // Backslashes are held back until the next character shows whether they precede a quote.
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  // Doubled so that the closing quote is not escaped: an argument ending in one backslash ends in
  // two before the quote.
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) out = utf8(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // A code without a system text still yields something readable, such as "error 5".
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace brisvane::support::win
