#pragma once
// WinHTTP in asynchronous mode for the Windows clients (net's *_windows.cpp files only).
// Each operation is started on the caller's thread, which then waits for WinHTTP's callback
// to report its end, for the token, or for a time limit; only the caller's thread starts
// operations and closes the handles, so a handle is never used after it is closed. Strings
// become UTF-16 here, at the edge.
#include "support/win.hpp"

#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/cancel.hpp"

namespace brisvane::net::winhttp {

using Clock = std::chrono::steady_clock;

// The end of one asynchronous operation, reported by WinHTTP's callback.
class Pending {
 public:
  enum class Wait { done, cancelled, timedOut, closed };
  void start();  // before the operation is started
  // Waits until the operation ends, the token ends (when given), the deadline passes or
  // the handle closes.
  Wait wait(const support::Token* tok, std::optional<Clock::time_point> deadline);
  void waitClosed();  // until WinHTTP's last callback for the handle

  // From the callback.
  void complete(DWORD error, DWORD bytes, DWORD kind = 0);
  void closing();
  void wake();  // the token's callback: a waiter looks at its token again

  DWORD error() const { return error_; }
  DWORD bytes() const { return bytes_; }
  DWORD kind() const { return kind_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, closed_ = false;
  DWORD error_ = 0, bytes_ = 0, kind_ = 0;
};

// What a handle's context value points to: it sorts the callback's reports.
struct Context {
  virtual ~Context() = default;
  virtual void status(DWORD code, void* info, DWORD length) = 0;
};

// A request's reports: one operation at a time (sending, the headers, a read). Its owner
// forgets it once it closes the request; the context then goes with WinHTTP's last report,
// and with it whatever buffers of a subclass WinHTTP may still be using. (A closed request
// may stay busy for a while: Wine, for one, ends a blocked receive only when the peer does.
// Nobody waits for that.)
struct RequestContext : Context {
  Pending op;
  void status(DWORD code, void* info, DWORD length) override;
};

// A session in asynchronous mode whose callback hands reports to the handles' contexts;
// the system's proxy settings (automatic where available). Null on failure.
HINTERNET openSession(const wchar_t* agent);

// For a request to a loopback address (net::isLoopbackURL): no proxy, whatever the system's
// settings say, so that a proxy never sees what is sent to the bridge, ComfyUI or Ollama.
void directForLoopback(HINTERNET request, std::string_view url);

// A handle closed on destruction (sessions and connections: no context of ours).
struct Internet {
  HINTERNET h = nullptr;
  Internet() = default;
  explicit Internet(HINTERNET v) : h(v) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

// The text and the error code ("connect", "timeout" or "transport") of a WinHTTP error.
std::string errorText(DWORD code);
std::string errorKind(DWORD code);

// The deadline of a time limit from now (none for 0).
std::optional<Clock::time_point> deadlineOf(std::chrono::milliseconds limit, const support::Token& tok);

}  // namespace brisvane::net::winhttp
