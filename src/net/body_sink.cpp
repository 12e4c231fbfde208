/*
 * Routes body pieces by mode and status: 2xx data goes to onData or is cut into lines for onLine,
 * and the rest is collected in a string. A piece may end mid-line, so pending carries the
 * unfinished part between feed calls and finish delivers what remains.
 */
#include "net/body_sink.hpp"

#include <algorithm>

namespace brisvane::net {

namespace {
bool success(long status) { return status >= 200 && status < 300; }
}  // namespace

bool BodySink::feed(long status, std::string_view data) {
  if (onData && success(status)) {
    if ((*onData)(data)) return true;
    stopped = true;
    return false;
  }
  if (onLine && success(status)) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + data.size() > maxLine) {
          tooLarge = true;
          return false;
        }
        pending.append(data);
        break;
      }
      // With maxLine 10 and 6 bytes pending, a newline at offset 5 makes 11 and is refused; a
      // trailing carriage return counts too.
      if (pending.size() + nl > maxLine) {
        tooLarge = true;
        return false;
      }
      pending.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      std::string_view line = pending;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!(*onLine)(line)) {
        stopped = true;
        return false;
      }
      pending.clear();
    }
    return true;
  }
  std::string* out = onLine || onData ? errBody : body;
  if (!out) return true;
  if (out->size() + data.size() > maxBody) {
    // If out already holds more than maxBody, the min makes room 0 instead of letting the unsigned
    // subtraction wrap.
    std::size_t room = maxBody - std::min(maxBody, out->size());
    if (truncate) {
      out->append(data.substr(0, room));
      stopped = true;
      return false;
    }
    if (success(status)) {
      tooLarge = true;
      return false;
    }
    // An error answer is only read for its message: keep its beginning.
    out->append(data.substr(0, room));
    return true;
  }
  out->append(data);
  return true;
}

void BodySink::finish(long status) {
  // A line onLine refused is still in pending; the stopped check keeps it from being delivered
  // twice.
  if (!onLine || stopped || pending.empty() || !success(status)) return;
  std::string_view line = pending;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  (*onLine)(line);
}

}  // namespace brisvane::net
