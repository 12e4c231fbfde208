#pragma once
// Errors as values: every fallible operation gives Result<T>.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brisvane::support {

// The kinds of failure whose callers need more than the message and the code.
enum class ErrorKind {
  Other,
  Job,      // a job's failure: retry says whether another attempt may succeed
  Refused,  // the site refused a change; code is the site's reason
};

struct Error {
  std::string msg;
  // Optional machine-readable tag for callers that branch on the kind of failure
  // (e.g. "notfound", "canceled", "deadline"). Never shown to users.
  std::string code;
  ErrorKind kind = ErrorKind::Other;
  bool retry = false;  // ErrorKind::Job only

  const std::string& text() const { return msg; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, std::string code = {}) {
  return std::unexpected<Error>(Error{std::move(msg), std::move(code)});
}

// The format checks of printf-style functions. mingw-w64's printf (__USE_MINGW_ANSI_STDIO)
// takes the C99 forms (%zu, %lld) that the Microsoft-style check would flag.
#if defined(__MINGW32__)
#define BRISVANE_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define BRISVANE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) BRISVANE_PRINTF(1, 2);

// Double-quoted text with escapes (the %q form): backslash, quote, control characters
// and invalid UTF-8 bytes escaped; valid non-ASCII characters kept.
std::string quote(std::string_view s);

}  // namespace brisvane::support
