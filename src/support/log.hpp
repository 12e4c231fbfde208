#pragma once
// Diagnostic lines on the standard log (stderr). Never pass secrets here.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brisvane::support {

void logLine(std::string_view line);
// printf-style convenience.
void logf(const char* fmt, ...) BRISVANE_PRINTF(1, 2);

// Runs fn on behalf of a thread the program started: whatever it throws is logged as
// "<what> : <message>" and goes no further, so a failing task never ends the program.
void guarded(const char* what, const std::function<void()>& fn) noexcept;

// The last kRecentLogLines lines logged, oldest first, each with its local time: what a
// diagnostics report shows of the log.
inline constexpr std::size_t kRecentLogLines = 500;
std::vector<std::string> recentLogLines();

// Tests capture the log; an empty function restores stderr. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace brisvane::support
