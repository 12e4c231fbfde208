// The WebSocket client on POSIX systems: Boost.Beast, with OpenSSL for wss://.
#include <future>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_impl.hpp"
#include "support/error.hpp"

namespace brisvane::net {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace beastws;
using support::fail;
using support::format;

namespace {
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace

// Blocks the caller until the connection is up or has failed. The lookup and the choice of stream
// happen on this thread; connecting, the TLS handshake and the upgrade run as chained handlers on
// the I/O thread, and the first outcome, be it success, error, timeout or cancellation, reaches
// this thread through one promise.
Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Token& tok, const std::string& url, const DialOptions& opts,
                                                   int* httpStatus) {
  auto u = startDial(tok, url, httpStatus);
  if (!u) return std::unexpected(u.error());
  // On the process's I/O thread. The name is looked up here, on the caller's thread, which
  // waits anyway: an asynchronous lookup would start a thread of the resolver's own, kept
  // for as long as the context.
  auto impl = std::make_unique<beastws::Socket>(IoThread::acquire());
  // The handlers hold this raw pointer. It stays valid when impl is moved into the WebSocket at
  // the end, since moving a unique_ptr leaves the object where it is.
  beastws::Socket* I = impl.get();
  beast::error_code resolved;
  auto endpoints = tcp::resolver(*I->io).resolve(u->host, u->port, resolved);
  // A cancellation cannot interrupt the blocking lookup, so it is noticed here, and before the
  // lookup's own error, so that the token's error wins when both occurred.
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (resolved) return fail("websocket: " + resolved.message(), "connect");
  if (u->tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    // This checks the certificate chain only; that the certificate belongs to the host is checked
    // by the callback set before the TLS handshake.
    tls->set_verify_mode(ssl::verify_peer);
    I->core = std::make_unique<CoreOf<TlsWS>>(asio::make_strand(*I->io), *tls);
    I->keep = tls;
  } else {
    I->core = std::make_unique<CoreOf<PlainWS>>(asio::make_strand(*I->io));
  }

  // The handshake chain runs on the I/O thread; this thread waits for its end.
  struct DialState {
    std::promise<beast::error_code> done;
    // The timer, the cancellation and the handshake chain may each report an end, and a second
    // set_value on a promise throws: only the first report counts.
    std::once_flag once;
    websocket::response_type response;
    asio::steady_timer timer;
    explicit DialState(asio::io_context& io) : timer(io) {}
    void finish(beast::error_code ec) {
      std::call_once(once, [&] { done.set_value(ec); });
    }
  };
  // Shared with the handlers, because one that lost the race may still run after Dial has
  // returned.
  auto st = std::make_shared<DialState>(*I->io);
  auto fut = st->done.get_future();
  auto headers = opts.headers;
  auto onCancel = tok.onCancel([I, st] {
    I->post([I, st] {
      I->core->closeNow();
      st->finish(asio::error::operation_aborted);
    });
  });

  I->post([I, st, u = *u, headers, endpoints, timeout = opts.timeout] {
    st->timer.expires_after(timeout);
    st->timer.async_wait(I->track([I, st](beast::error_code ec) {
      // A cancelled timer also calls its handler, with an error: without this return, ending the
      // timer after a successful dial would close the new socket.
      if (ec) return;
      I->core->closeNow();
      st->finish(asio::error::timed_out);
    }));
    auto handshake = [I, st, u, headers](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(http::field::user_agent, "brisvane-worker");
        // set replaces a field of the same name, so a User-Agent among the caller's headers
        // overrides the one above.
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      std::string host = u.host;
      if ((u.tls && u.port != "443") || (!u.tls && u.port != "80")) host += ":" + u.port;
      if (host.find(':') != std::string::npos && u.host.find(':') != std::string::npos)
        host = "[" + u.host + "]" + ((u.tls && u.port != "443") || (!u.tls && u.port != "80") ? ":" + u.port : "");
      ws.async_handshake(st->response, host, u.target, I->track([st](beast::error_code ec) { st->finish(ec); }));
    };
    if (u.tls) {
      // The cast is valid because the same u.tls chose the core's type above.
      auto& ws = static_cast<CoreOf<TlsWS>*>(I->core.get())->ws;
      beast::get_lowest_layer(ws).async_connect(
          endpoints, I->track([I, st, u, handshake, &ws](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return st->finish(ec);
            // The server name travels in the first TLS message, so it must be set before the
            // handshake starts.
            if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u.host.c_str()))
              return st->finish(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
            ws.next_layer().async_handshake(ssl::stream_base::client, I->track([st, handshake, &ws](beast::error_code ec) {
              if (ec) return st->finish(ec);
              handshake(ws);
            }));
          }));
    } else {
      auto& ws = static_cast<CoreOf<PlainWS>*>(I->core.get())->ws;
      beast::get_lowest_layer(ws).async_connect(endpoints,
                                                I->track([st, handshake, &ws](beast::error_code ec, const tcp::endpoint&) {
                                                  if (ec) return st->finish(ec);
                                                  handshake(ws);
                                                }));
    }
  });

  beast::error_code ec = fut.get();
  onCancel.reset();
  // Posted, since the timer is otherwise used on the I/O thread and is not safe to share between
  // threads.
  I->post([st] { st->timer.cancel(); });
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (ec) {
    int status = static_cast<int>(st->response.result_int());
    // Only a declined upgrade means that the server's answer was read; after other errors the
    // response may still hold its initial status.
    if (ec == websocket::error::upgrade_declined && status != 0) {
      if (httpStatus) *httpStatus = status;
      return fail(format("websocket: bad handshake (HTTP %d)", status), "http");
    }
    if (ec == asio::error::timed_out) return fail("websocket: délai de connexion dépassé", "timeout");
    return fail("websocket: " + ec.message(), "connect");
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

}  // namespace brisvane::net
