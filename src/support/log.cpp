/*
 * Stamps diagnostic lines with local time, keeps the latest ones in memory and passes them to a
 * replaceable sink, or to stderr when none is set. logf and guarded both end in logLine, so
 * formatted text and caught exceptions take the same path. One mutex guards the history and the
 * sink.
 */
#include "support/log.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "support/error.hpp"
#include "support/os.hpp"

namespace brisvane::support {

namespace {
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
LogSink& sinkRef() {
  static LogSink sink;
  return sink;
}
// Under logMu.
std::deque<std::string>& recentRef() {
  static std::deque<std::string> recent;
  return recent;
}
}  // namespace

void logLine(std::string_view line) {
  // The sink is copied under the lock and called after it is released: the mutex is not recursive,
  // so a sink that logs or calls setLogSink would otherwise deadlock.
  LogSink sink;
  {
    std::lock_guard lk(logMu());
    time_t now = std::time(nullptr);
    std::tm tm = os::localCalendar(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    auto& recent = recentRef();
    // Dropping before adding keeps the bound exact: at 500 lines the oldest goes and the new one
    // makes 500 again.
    if (recent.size() >= kRecentLogLines) recent.pop_front();
    recent.push_back(std::string(stamp) + " " + std::string(line));
    sink = sinkRef();
    if (!sink) {
      // journald stamps every line itself and reads a syslog priority prefix.
      static const bool journal = os::stderrIsJournal();
      if (journal) {
        std::fprintf(stderr, "<6>%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
        return;
      }
      std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
      std::fflush(stderr);
      return;
    }
  }
  sink(line);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  // The first vsnprintf uses ap up, so the second pass for long text needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    logLine(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  // n leaves out the terminator: 1023 characters fit buf, 1024 do not. A formatting error (n < 0)
  // logs an empty line.
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  logLine(s);
}

std::vector<std::string> recentLogLines() {
  std::lock_guard lk(logMu());
  return {recentRef().begin(), recentRef().end()};
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lk(logMu());
  auto old = std::move(sinkRef());
  sinkRef() = std::move(sink);
  return old;
}

void guarded(const char* what, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    logf("%s : %s", what, e.what());
  } catch (...) {
    logf("%s : exception inconnue", what);
  }
}

}  // namespace brisvane::support
