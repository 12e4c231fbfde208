/*
 * Turns WinHTTP's callbacks into waits on the caller's thread. The session's callback passes each
 * report to the context stored with the handle, which marks its Pending as complete or, for a
 * request, deletes itself when the handle closes. The caller calls start(), begins the operation,
 * then calls wait() and reads error() and bytes(). The other functions set up sessions, bypass the
 * proxy for loopback addresses, and turn error codes and time limits into what callers use.
 */
#include "net/winhttp.hpp"

#include "net/http.hpp"

#include "support/error.hpp"
#include "support/win.hpp"

namespace brisvane::net::winhttp {

// Has to come before the WinHTTP call: the callback may report the end before that call returns,
// and a later reset would erase the report. closed_ is kept, since a closed handle never reopens.
void Pending::start() {
  std::lock_guard lk(mu_);
  done_ = false;
  error_ = bytes_ = kind_ = 0;
}

Pending::Wait Pending::wait(const support::Token* tok, std::optional<Clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The order decides ties: an operation that ended just as its deadline passed still counts as
    // done. The loop checks everything again after each wake-up, spurious ones included.
    if (done_) return Wait::done;
    if (closed_) return Wait::closed;
    if (tok && tok->cancelled()) return Wait::cancelled;
    if (deadline && Clock::now() >= *deadline) return Wait::timedOut;
    if (deadline) cv_.wait_until(lk, *deadline);
    else cv_.wait(lk);
  }
}

void Pending::waitClosed() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

void Pending::complete(DWORD error, DWORD bytes, DWORD kind) {
  std::lock_guard lk(mu_);
  // The results are written under the same lock as done_, so a thread that saw Wait::done can read
  // them through the accessors, which take no lock.
  done_ = true;
  error_ = error;
  bytes_ = bytes;
  kind_ = kind;
  cv_.notify_all();
}

void Pending::closing() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Pending::wake() {
  // No state changes here, but the lock matters: without it the notification could fall between a
  // waiter's look at its token and its sleep, and be lost.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

namespace {

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD code, LPVOID info, DWORD length) {
  // Handles without a context value, such as the session itself, report with 0.
  if (context) reinterpret_cast<Context*>(context)->status(code, info, length);
}

}  // namespace

void RequestContext::status(DWORD code, void* info, DWORD length) {
  switch (code) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      op.complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For a completed read the length is the number of bytes read; for available data, below,
      // the count is what info points to.
      op.complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      op.complete(0, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      op.complete(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The context must therefore come from new, and nobody may touch it, op included, once the
      // handle is closing.
      delete this;
      break;
  }
}

HINTERNET openSession(const wchar_t* agent) {
  HINTERNET s = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  // Before Windows 8.1: the proxy of the system's WinHTTP settings.
  if (!s)
    s = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
  if (!s) return nullptr;
  // Handles opened later inherit the session's callback, so it is set before the session is handed
  // out.
  if (::WinHttpSetStatusCallback(s, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    ::WinHttpCloseHandle(s);
    return nullptr;
  }
  // The calls' own limits govern; WinHTTP's (30 s to receive) would cut long streams.
  ::WinHttpSetTimeouts(s, 0, 0, 0, 0);
  return s;
}

void directForLoopback(HINTERNET request, std::string_view url) {
  if (!isLoopbackURL(url)) return;
  WINHTTP_PROXY_INFO direct{};
  direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
}

std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "délai dépassé";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "nom d'hôte inconnu";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connexion impossible";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connexion interrompue";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "opération annulée";
    case ERROR_WINHTTP_SECURE_FAILURE: return "certificat refusé";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "réponse invalide";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "protocole non pris en charge";
    case ERROR_WINHTTP_INVALID_URL: return "adresse invalide";
  }
  return support::format("WinHTTP %lu (%s)", static_cast<unsigned long>(code), support::win::errorText(code).c_str());
}

std::string errorKind(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timeout";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connect";
  }
  return "transport";
}

std::optional<Clock::time_point> deadlineOf(std::chrono::milliseconds limit, const support::Token& tok) {
  std::optional<Clock::time_point> d;
  // The earlier limit wins: 30 s with a token that ends in 10 s gives 10 s. With a limit of 0 and
  // a token without a deadline the result is empty, and the wait has no time limit.
  if (limit.count() > 0) d = Clock::now() + limit;
  // The token's own deadline ends the wait too (its error then is the token's).
  if (auto t = tok.deadline(); t && (!d || *t < *d)) d = *t;
  return d;
}

}  // namespace brisvane::net::winhttp
