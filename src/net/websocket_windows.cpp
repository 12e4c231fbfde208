// The WebSocket client on Windows: WinHTTP's WebSocket API (the system's certificate store
// and proxy).
#include <atomic>

#include "net/websocket_impl.hpp"
#include "net/winhttp.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/win.hpp"

namespace brisvane::net {

using support::fail;
using support::format;
using support::win::wide;

namespace {

using Wait = winhttp::Pending::Wait;

// The upgrade request's reports during the handshake.
using DialContext = winhttp::RequestContext;

// How long a send may make no progress before WinHTTP ends it (writes have shorter limits of
// their own; this bounds what a closed socket may still wait for).
constexpr DWORD kSendStallLimitMs = 15000;

// The socket's reports: a receive, a send and a closing handshake may be under way at once.
struct SocketContext final : winhttp::Context {
  winhttp::Pending receive, send, shutdown;
  void status(DWORD code, void* info, DWORD) override {
    switch (code) {
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        auto* st = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        receive.complete(0, st->dwBytesTransferred, static_cast<DWORD>(st->eBufferType));
        break;
      }
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        send.complete(0, 0);
        break;
      case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
        shutdown.complete(0, 0);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        DWORD e = r->AsyncResult.dwError ? r->AsyncResult.dwError : ERROR_WINHTTP_OPERATION_CANCELLED;
        switch (r->Operation) {
          case WINHTTP_WEB_SOCKET_SEND_OPERATION: send.complete(e, 0); break;
          case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION: receive.complete(e, 0); break;
          default: shutdown.complete(e, 0); break;
        }
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The socket's destructor waits for the receive's report, then the context goes:
        // that report comes last.
        send.closing();
        shutdown.closing();
        receive.closing();
        break;
    }
  }
};

class WinSocket final : public WebSocket::Impl {
 public:
  WinSocket(HINTERNET session, HINTERNET connect) : session_(session), connect_(connect) {}
  ~WinSocket() override {
    close();
    if (reader_.joinable()) reader_.join();
    if (opened_) context_.receive.waitClosed();
  }

  // Takes over the upgraded request's socket.
  bool adopt(HINTERNET request) {
    std::lock_guard lk(apiMu_);
    socket_ = ::WinHttpWebSocketCompleteUpgrade(request, reinterpret_cast<DWORD_PTR>(&context_));
    opened_ = socket_ != nullptr;
    return opened_;
  }

  void setReadLimit(std::size_t bytes) override { limit_ = bytes; }

  Result<WebSocket::Message> read() override {
    WebSocket::Message m;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      {
        std::lock_guard lk(apiMu_);
        if (!socket_) return fail("websocket: fermée", "read");
        context_.receive.start();
        WINHTTP_WEB_SOCKET_BUFFER_TYPE kind{};
        DWORD n = 0;
        DWORD e = ::WinHttpWebSocketReceive(socket_, buf.data(), static_cast<DWORD>(buf.size()), &n, &kind);
        if (e != ERROR_SUCCESS && e != ERROR_IO_PENDING) return fail("websocket: " + winhttp::errorText(e), "read");
      }
      if (context_.receive.wait(nullptr, std::nullopt) != Wait::done)
        return fail("websocket: " + winhttp::errorText(ERROR_WINHTTP_OPERATION_CANCELLED), "read");
      if (DWORD e = context_.receive.error()) return fail("websocket: " + winhttp::errorText(e), "read");
      auto kind = static_cast<WINHTTP_WEB_SOCKET_BUFFER_TYPE>(context_.receive.kind());
      if (kind == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return closedByPeer();
      DWORD n = context_.receive.bytes();
      if (m.data.size() + n > limit_) {
        // Like the other side of the connection would be told: the message is too big.
        close();
        return fail("websocket: message trop grand", "read");
      }
      m.data.append(buf.data(), n);
      m.binary = kind == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || kind == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
      if (kind == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || kind == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE)
        return m;
    }
  }

  // WinHTTP's receive completes on its own threads, which read() waits for: a thread of the
  // socket's waits in its place, one read at a time.
  void readAsync(std::function<void(Result<WebSocket::Message>)> done) override {
    if (reader_.joinable()) reader_.join();  // the last read has given its message
    reader_ = std::thread([this, done = std::move(done)] { support::guarded("websocket", [&] { done(read()); }); });
  }

  Result<> write(std::string_view data, std::chrono::milliseconds timeout, bool binary) override {
    std::lock_guard wl(writeMu_);
    if (data.size() > 0xffffffffu) return fail("websocket: message trop grand", "write");
    {
      std::lock_guard lk(apiMu_);
      if (!socket_) return fail("websocket: fermée", "write");
      context_.send.start();
      DWORD e = ::WinHttpWebSocketSend(
          socket_, binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
          const_cast<char*>(data.data()), static_cast<DWORD>(data.size()));
      if (e != ERROR_SUCCESS && e != ERROR_IO_PENDING) return fail("websocket: " + winhttp::errorText(e), "write");
    }
    auto w = context_.send.wait(nullptr, winhttp::Clock::now() + timeout);
    if (w == Wait::timedOut) {
      // A peer that stops reading: give up on this socket so no writer waits longer. The
      // send ends (cancelled) before its buffer goes.
      close();
      context_.send.wait(nullptr, std::nullopt);
      return fail("websocket: délai d'écriture dépassé", "timeout");
    }
    if (w != Wait::done) return fail("websocket: " + winhttp::errorText(ERROR_WINHTTP_OPERATION_CANCELLED), "write");
    if (DWORD e = context_.send.error()) return fail("websocket: " + winhttp::errorText(e), "write");
    return {};
  }

  void closeWithReason(int code, const std::string& reason) override {
    std::lock_guard wl(writeMu_);
    {
      std::lock_guard lk(apiMu_);
      if (!socket_) return;
      context_.shutdown.start();
      std::string r = reason.substr(0, 123);  // a close frame's reason fits in 123 bytes
      DWORD e = ::WinHttpWebSocketShutdown(socket_, static_cast<USHORT>(code), r.empty() ? nullptr : r.data(),
                                          static_cast<DWORD>(r.size()));
      if (e != ERROR_SUCCESS && e != ERROR_IO_PENDING) {
        socketClose();
        return;
      }
    }
    context_.shutdown.wait(nullptr, winhttp::Clock::now() + std::chrono::seconds(5));
    close();
  }

  void close() override {
    std::lock_guard lk(apiMu_);
    socketClose();
  }

 private:
  // The peer's close frame: its code and reason in the error.
  Result<WebSocket::Message> closedByPeer() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD len = 0;
    {
      std::lock_guard lk(apiMu_);
      if (socket_) ::WinHttpWebSocketQueryCloseStatus(socket_, &code, reason, sizeof reason - 1, &len);
    }
    return fail(format("websocket: close %d %s", static_cast<int>(code), std::string(reason, len).c_str()), "closed");
  }

  void socketClose() {
    if (!socket_) return;
    ::WinHttpCloseHandle(socket_);
    socket_ = nullptr;
  }

  winhttp::Internet session_;
  winhttp::Internet connect_;
  std::mutex apiMu_;    // socket_ and the calls that start operations on it
  std::mutex writeMu_;  // one message at a time
  HINTERNET socket_ = nullptr;
  bool opened_ = false;
  std::atomic<std::size_t> limit_{std::size_t(16) << 20};  // as on the other systems
  SocketContext context_;
  std::thread reader_;  // the read of readAsync
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Token& tok, const std::string& url, const DialOptions& opts,
                                                   int* httpStatus) {
  auto u = startDial(tok, url, httpStatus);
  if (!u) return std::unexpected(u.error());
  int port = 0;
  try {
    port = std::stoi(u->port);
  } catch (...) {
  }
  if (port <= 0 || port > 65535) return std::unexpected(badWsURL(url));

  HINTERNET session = winhttp::openSession(L"brisvane-worker");
  if (!session) return fail("websocket: WinHTTP indisponible", "connect");
  HINTERNET connect = ::WinHttpConnect(session, wide(u->host).c_str(), static_cast<INTERNET_PORT>(port), 0);
  if (!connect) {
    DWORD e = ::GetLastError();
    ::WinHttpCloseHandle(session);
    return fail("websocket: " + winhttp::errorText(e), "connect");
  }
  // From here the socket owns the session and the connection.
  auto sock = std::make_unique<WinSocket>(session, connect);

  HINTERNET request = ::WinHttpOpenRequest(connect, L"GET", wide(u->target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, u->tls ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail("websocket: " + winhttp::errorText(::GetLastError()), "connect");
  winhttp::directForLoopback(request, url);
  auto* dial = new DialContext;
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(dial);
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx)) {
    DWORD e = ::GetLastError();
    delete dial;
    ::WinHttpCloseHandle(request);
    return fail("websocket: " + winhttp::errorText(e), "connect");
  }
  support::CancelRegistration reg;
  auto closeRequest = [&] {
    reg.reset();
    if (!request) return;
    ::WinHttpCloseHandle(request);
    request = nullptr;
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{closeRequest};
  ::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  // A send that makes no progress for this long ends with an error. Closing the socket ends
  // it sooner on Windows; some WinHTTPs (Wine's) end a blocked send only this way.
  DWORD sendLimit = kSendStallLimitMs;
  ::WinHttpSetOption(request, WINHTTP_OPTION_SEND_TIMEOUT, &sendLimit, sizeof sendLimit);
  std::string headers;
  for (const auto& [k, v] : opts.headers) headers += k + ": " + v + "\r\n";
  std::wstring wheaders = wide(headers);

  reg = tok.onCancel([dial] { dial->op.wake(); });
  auto deadline = winhttp::Clock::now() + opts.timeout;
  // Waits for the handshake's operation under way; the dial's error when it fails.
  auto await = [&]() -> Result<> {
    auto w = dial->op.wait(&tok, deadline);
    DWORD error = dial->op.error();
    if (w == Wait::done && error == 0) return {};
    closeRequest();
    if (tok.cancelled()) return std::unexpected(tok.err());
    if (w == Wait::timedOut) return fail("websocket: délai de connexion dépassé", "timeout");
    return fail("websocket: " + winhttp::errorText(error ? error : ERROR_WINHTTP_OPERATION_CANCELLED), "connect");
  };

  dial->op.start();
  if (!::WinHttpSendRequest(request, wheaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wheaders.c_str(),
                            static_cast<DWORD>(-1), nullptr, 0, 0, ctx))
    return fail("websocket: " + winhttp::errorText(::GetLastError()), "connect");
  if (auto r = await(); !r) return std::unexpected(r.error());
  dial->op.start();
  if (!::WinHttpReceiveResponse(request, nullptr))
    return fail("websocket: " + winhttp::errorText(::GetLastError()), "connect");
  if (auto r = await(); !r) return std::unexpected(r.error());

  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    if (httpStatus) *httpStatus = static_cast<int>(status);
    return fail(format("websocket: bad handshake (HTTP %d)", static_cast<int>(status)), "http");
  }
  if (!sock->adopt(request)) return fail("websocket: " + winhttp::errorText(::GetLastError()), "connect");
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(sock)));
}

}  // namespace brisvane::net
