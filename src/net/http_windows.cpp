// The HTTP client on Windows: WinHTTP, with the system's certificate store and proxy (never
// for loopback peers).
#include "net/http.hpp"

#include <algorithm>
#include <random>

#include "net/body_sink.hpp"
#include "net/http_transport.hpp"
#include "net/winhttp.hpp"
#include "support/win.hpp"

namespace brisvane::net {

using support::fail;
using support::format;
using support::win::wide;

namespace {

// A request's reports, with the buffers WinHTTP reads from and writes to.
struct RequestContext final : winhttp::RequestContext {
  std::string body;   // the request body being sent
  std::string chunk = std::string(64 * 1024, '\0');  // the response body being read
};

// "name" for a form field, with quotes and line ends escaped as browsers do.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

// A multipart/form-data body and its boundary.
std::pair<std::string, std::string> formData(const std::vector<Part>& parts) {
  std::random_device rd;
  std::string boundary = "------------------------";
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 24; ++i) boundary += hex[rd() % 16];
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted(p.name);
    if (p.filename) body += "; filename=" + quoted(*p.filename);
    body += "\r\n";
    if (!p.contentType.empty()) body += "Content-Type: " + p.contentType + "\r\n";
    else if (p.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), std::move(boundary)};
}

// One call on a session: runs the request and feeds the body to the sink.
class Call {
 public:
  Call(HINTERNET session, const support::Token& tok, std::optional<winhttp::Clock::time_point> deadline)
      : session_(session), tok_(tok), deadline_(deadline) {}
  ~Call() { closeRequest(); }

  Result<long> run(const Request& req, BodySink& sink, std::string* contentType) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    std::wstring url = wide(req.url);
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
      return failure(req, ::GetLastError() ? ::GetLastError() : ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    connect_.h = ::WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (!connect_.h) return failure(req, ::GetLastError());
    request_ = ::WinHttpOpenRequest(connect_.h, wide(req.method).c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return failure(req, ::GetLastError());
    auto* context = new RequestContext;
    DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(context);
    if (!::WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx)) {
      delete context;
      return failure(req, ::GetLastError());
    }
    context_ = context;
    if (req.maxRedirects > 0) {
      DWORD most = static_cast<DWORD>(req.maxRedirects);
      ::WinHttpSetOption(request_, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof most);
    } else {
      DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
      ::WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    }
    winhttp::directForLoopback(request_, req.url);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;  // Windows 8.1 and later
    ::WinHttpSetOption(request_, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

    std::string headers;
    for (const auto& [k, v] : req.headers) headers += k + ": " + v + "\r\n";
    std::string& body = context_->body;
    if (!req.multipart.empty()) {
      auto [b, boundary] = formData(req.multipart);
      body = std::move(b);
      headers += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    } else {
      body = req.body;
    }
    if (body.size() > 0xffffffffu) return fail("corps de requête trop grand", "toolarge");
    std::wstring wheaders = wide(headers);
    bool withBody = !req.multipart.empty() || req.method == "POST" || req.method == "PUT" || !req.body.empty();
    reg_ = tok_.onCancel([context] { context->op.wake(); });

    context_->op.start();
    if (!::WinHttpSendRequest(request_, wheaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wheaders.c_str(),
                              static_cast<DWORD>(-1), withBody ? body.data() : nullptr,
                              withBody ? static_cast<DWORD>(body.size()) : 0,
                              withBody ? static_cast<DWORD>(body.size()) : 0, ctx))
      return failure(req, ::GetLastError());
    if (auto e = await(req); !e) return std::unexpected(e.error());
    context_->op.start();
    if (!::WinHttpReceiveResponse(request_, nullptr)) return failure(req, ::GetLastError());
    if (auto e = await(req); !e) return std::unexpected(e.error());

    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (contentType) {
      wchar_t buf[512];
      DWORD len = sizeof buf;
      if (::WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, buf, &len,
                                WINHTTP_NO_HEADER_INDEX))
        *contentType = support::win::utf8(std::wstring_view(buf, len / sizeof(wchar_t)));
    }
    std::string& chunk = context_->chunk;
    for (;;) {
      // What has arrived, then at most that much: a read of the whole buffer waits for the
      // buffer to fill when the body has neither a length nor chunks (an event stream that
      // ends with the connection), and its lines would come late.
      context_->op.start();
      if (!::WinHttpQueryDataAvailable(request_, nullptr)) return failure(req, ::GetLastError());
      if (auto e = await(req); !e) return std::unexpected(e.error());
      DWORD available = context_->op.bytes();
      if (available == 0) break;
      context_->op.start();
      if (!::WinHttpReadData(request_, chunk.data(), std::min(available, static_cast<DWORD>(chunk.size())), nullptr))
        return failure(req, ::GetLastError());
      if (auto e = await(req); !e) return std::unexpected(e.error());
      DWORD n = context_->op.bytes();
      if (n == 0) break;
      if (!sink.feed(static_cast<long>(status), std::string_view(chunk.data(), n))) {
        if (sink.stopped) return static_cast<long>(status);
        return fail(sink.onLine ? "ligne trop longue" : "réponse trop grande", "toolarge");
      }
    }
    return static_cast<long>(status);
  }

 private:
  // Waits for the operation under way; on the token, the time limit or an error, the
  // request is closed and the call's error given.
  Result<> await(const Request& req) {
    auto w = context_->op.wait(&tok_, deadline_);
    DWORD error = context_->op.error();
    if (w == winhttp::Pending::Wait::done && error == 0) return {};
    closeRequest();
    if (tok_.cancelled()) return std::unexpected(tok_.err());
    if (w == winhttp::Pending::Wait::timedOut) return failure(req, ERROR_WINHTTP_TIMEOUT);
    return failure(req, error ? error : ERROR_WINHTTP_OPERATION_CANCELLED);
  }

  support::Error failureError(const Request& req, DWORD code) {
    // The URL may carry a secret in its query: name the host only.
    return support::Error{format("%s %s: %s", req.method.c_str(), req.url.substr(0, req.url.find('?')).c_str(),
                                 winhttp::errorText(code).c_str()),
                          winhttp::errorKind(code)};
  }
  std::unexpected<support::Error> failure(const Request& req, DWORD code) {
    return std::unexpected(failureError(req, code));
  }

  // Closes the request; its context goes with WinHTTP's last report about it.
  void closeRequest() {
    reg_.reset();
    if (!request_) return;
    ::WinHttpCloseHandle(request_);
    request_ = nullptr;
    context_ = nullptr;
  }

  HINTERNET session_;
  const support::Token& tok_;
  std::optional<winhttp::Clock::time_point> deadline_;
  winhttp::Internet connect_;
  HINTERNET request_ = nullptr;
  RequestContext* context_ = nullptr;  // while the request is open
  support::CancelRegistration reg_;
};

}  // namespace

namespace detail {

// An asynchronous session: WinHTTP keeps its connections for reuse by the next call.
struct Transport {
  winhttp::Internet session{winhttp::openSession(nullptr)};
};

void TransportDeleter::operator()(Transport* t) const { delete t; }

TransportPtr newTransport() { return TransportPtr(new Transport); }

Result<long> perform(Transport& t, const Token& tok, const Request& req, std::chrono::milliseconds limit,
                     BodySink& sink, std::string* contentType) {
  if (!t.session.h)
    return fail(format("%s %s: WinHTTP indisponible", req.method.c_str(), req.url.substr(0, req.url.find('?')).c_str()),
                "transport");
  Call call(t.session.h, tok, winhttp::deadlineOf(limit, tok));
  return call.run(req, sink, contentType);
}

}  // namespace detail

}  // namespace brisvane::net
