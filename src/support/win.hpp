#pragma once
// The Windows edge: strings are UTF-8 everywhere in the worker and become UTF-16 only here,
// at the calls of the W functions. Included by *_windows.cpp files only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane::support::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wide(std::string_view s);
std::string utf8(std::wstring_view s);
inline std::string utf8(const std::wstring& s) { return utf8(std::wstring_view(s)); }
inline std::string utf8(const wchar_t* s) { return utf8(std::wstring_view(s)); }
// A path's UTF-8 text (std::filesystem::path::string() uses the ANSI code page).
inline std::string utf8(const std::filesystem::path& p) { return utf8(std::wstring_view(p.native())); }
// A path from UTF-8 text.
inline std::filesystem::path path(std::string_view s) { return std::filesystem::path(wide(s)); }

// Appends one argument to a command line, quoted for CommandLineToArgvW and the C runtime's
// parser, with a space before it unless cmd is empty.
void appendArg(std::wstring& cmd, std::wstring_view arg);

// The system's text for an error code of GetLastError(), without the trailing line break.
std::string errorText(DWORD code);

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset(o.h);
      o.h = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset(HANDLE v = INVALID_HANDLE_VALUE) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = v;
  }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

}  // namespace brisvane::support::win
