// The loopback server's limits: what a client may take before its request is looked at.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/asio.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A raw client connection: sends bytes as they are and reads until the peer closes.
class Peer {
 public:
  bool connect(int port) {
    boost::system::error_code ec;
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    return !ec;
  }
  void send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
  }
  // The bytes read until the peer closes; the guard only keeps a broken test from hanging.
  std::string readAll(std::chrono::seconds guard = 30s) {
    std::string out;
    std::array<char, 4096> buf;
    asio::steady_timer timer(io_, guard);
    timer.async_wait([&](boost::system::error_code e) {
      if (!e) close();
    });
    std::function<void()> next = [&] {
      sock_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
        out.append(buf.data(), n);
        if (e) return (void)timer.cancel();
        next();
      });
    };
    next();
    io_.restart();
    io_.run();
    return out;
  }
  // The bytes read until they end with `end` or the peer closes.
  std::string readUntil(std::string_view end, std::chrono::seconds guard = 30s) {
    std::array<char, 4096> buf;
    asio::steady_timer timer(io_, guard);
    timer.async_wait([&](boost::system::error_code e) {
      if (!e) close();
    });
    std::function<void()> next = [&] {
      sock_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
        pending_.append(buf.data(), n);
        if (e || pending_.ends_with(end)) return (void)timer.cancel();
        next();
      });
    };
    next();
    io_.restart();
    io_.run();
    return std::exchange(pending_, std::string());
  }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_{io_};
  std::string pending_;
};

// Requests with this header come from the owner: the handler trusts their connection.
const std::string kOwner = "X-Owner: yes\r\n";

std::unique_ptr<net::LoopbackServer> listen(net::ServerLimits limits) {
  auto s = net::LoopbackServer::Listen(
      0,
      [](const net::ServerRequest& req, net::Responder& res) {
        if (req.header("x-owner") == "yes") res.trust();
        res.respond(200, "text/plain", "ok " + req.path);
      },
      limits);
  EXPECT_TRUE(s);
  return std::move(*s);
}

}  // namespace

TEST(LoopbackServer, SilentClientsAreDroppedAfterTheReadLimit) {
  net::ServerLimits limits;
  limits.read = 300ms;
  auto server = listen(limits);
  // Connected, sends half a request head and nothing more: the server closes it.
  Peer peer;
  ASSERT_TRUE(peer.connect(server->port()));
  peer.send("GET /x HTTP/1.1\r\nHost: a\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(peer.readAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // closed by the server, not the guard
  // A whole request is still served.
  net::Client http(10s);
  net::Request get;
  get.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/y";
  auto r = http.Do(support::Token(), get);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body, "ok /y");
}

TEST(LoopbackServer, ConnectionsAreCapped) {
  net::ServerLimits limits;
  limits.connections = 4;
  auto server = listen(limits);
  // Every slot held by the owner's idle connections.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(idle.back()->connect(server->port()));
    idle.back()->send("GET /o HTTP/1.1\r\nHost: a\r\n" + kOwner + "\r\n");
    ASSERT_NE(idle.back()->readUntil("ok /o").find("ok /o"), std::string::npos);
  }
  // The fifth is closed at once without an answer.
  const std::string req = "GET /z HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  {
    Peer extra;
    ASSERT_TRUE(extra.connect(server->port()));
    extra.send(req);
    EXPECT_EQ(extra.readAll(), "");
  }
  // Once one leaves, a newcomer is served again.
  idle.pop_back();
  std::string answer;
  for (int i = 0; i < 400 && answer.empty(); ++i) {
    Peer peer;
    if (peer.connect(server->port())) {
      peer.send(req);
      answer = peer.readAll();
    }
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(answer.find("ok /z"), std::string::npos) << answer;
}

TEST(LoopbackServer, OversizedBodyIsAnswered413) {
  net::ServerLimits limits;
  limits.body = 1000;
  auto server = listen(limits);
  net::Client http(10s);
  net::Request big;
  big.method = "POST";
  big.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/b";
  big.body = std::string(1001, 'x');
  auto r = http.Do(support::Token(), big);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 413);
  big.body.resize(1000);
  r = http.Do(support::Token(), big);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 200);
}

// Answers far larger than a socket buffer arrive whole, one request after another on the
// same connection.
TEST(LoopbackServer, LargeAnswersArriveWhole) {
  auto s = net::LoopbackServer::Listen(0, [](const net::ServerRequest&, net::Responder& res) {
    res.respond(200, "application/octet-stream", std::string(16u << 20, 'z'));
  });
  ASSERT_TRUE(s);
  net::Client http(60s);
  net::Request get;
  get.url = "http://127.0.0.1:" + std::to_string((*s)->port()) + "/big";
  for (int i = 0; i < 2; ++i) {
    auto r = http.Do(support::Token(), get);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->body.size(), 16u << 20);
  }
  // A reader that stops early gets the size refusal, not a cut transfer.
  get.maxBody = 1u << 20;
  auto small = http.Do(support::Token(), get);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, "toolarge");
}

// Stop ends what is still open: a stream that never finishes and a connection handed over
// for an upgrade whose handler is still reading.
TEST(LoopbackServer, StopClosesStreamsAndUpgradedConnections) {
  std::atomic<bool> streaming{false};
  auto s = net::LoopbackServer::Listen(0, [&](const net::ServerRequest&, net::Responder& res) {
    if (!res.startStream(200, "text/event-stream")) return;
    streaming = true;
    while (res.write(": keep-alive\n\n")) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(s);
  auto& server = **s;
  std::atomic<bool> upgraded{false};
  server.onUpgrade([&](net::Connection conn) {
    auto ws = net::WebSocket::Accept(std::move(conn), [](const net::WebSocket::Upgrade&) { return 101; });
    if (!ws) return;
    upgraded = true;
    while ((*ws)->Read()) {
    }
  });
  Peer stream;
  ASSERT_TRUE(stream.connect(server.port()));
  stream.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  auto ws = net::WebSocket::Dial(support::Token(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().msg;
  for (int i = 0; i < 3000 && !(streaming && upgraded); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streaming && upgraded);
  server.Stop();  // returns only once both handlers have
  auto r = (*ws)->Read();
  EXPECT_FALSE(r);
  EXPECT_NE(stream.readAll().find("keep-alive"), std::string::npos);
}

// Strangers (connections that never proved to come from the owner) cannot lock the owner out:
// with every slot held by keep-alive strangers, the owner's newcomer is served, on the default
// limits as on limits where strangers may stay idle for long (eviction alone makes room).
TEST(LoopbackServer, StrangersHoldingEverySlotCannotLockTheOwnerOut) {
  net::ServerLimits longIdle;
  longIdle.idle = std::chrono::hours(1);
  for (const auto& limits : {net::ServerLimits{}, longIdle}) {
    auto server = listen(limits);
    std::vector<std::unique_ptr<Peer>> strangers;
    for (std::size_t i = 0; i < limits.connections; ++i) {
      strangers.push_back(std::make_unique<Peer>());
      ASSERT_TRUE(strangers.back()->connect(server->port()));
      strangers.back()->send("GET /s HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(strangers.back()->readUntil("ok /s").find("ok /s"), std::string::npos) << i;
    }
    net::Client http(10s);
    net::Request get;
    get.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/owner";
    get.headers = {{"X-Owner", "yes"}};
    for (int i = 0; i < 3; ++i) {
      auto r = http.Do(support::Token(), get);
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->body, "ok /owner");
    }
    // The oldest stranger made room (or left when idle); the youngest, when strangers may
    // stay idle, is still served.
    EXPECT_EQ(strangers.front()->readAll(), "");
    if (limits.idle < std::chrono::minutes(1)) continue;
    strangers.back()->send("GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(strangers.back()->readUntil("ok /again").find("ok /again"), std::string::npos);
  }
}

// The owner's connections are never closed to make room, and a stranger's connection ends
// soon after its answer while the owner's stays.
TEST(LoopbackServer, OwnersConnectionsStayStrangersGo) {
  net::ServerLimits limits;
  limits.connections = 2;
  limits.idle = 200ms;
  auto server = listen(limits);
  Peer owner, stranger;
  ASSERT_TRUE(owner.connect(server->port()));
  owner.send("GET /o1 HTTP/1.1\r\nHost: a\r\n" + kOwner + "\r\n");
  ASSERT_NE(owner.readUntil("ok /o1").find("ok /o1"), std::string::npos);
  // A stranger's connection is closed after its answer once the idle time has passed.
  ASSERT_TRUE(stranger.connect(server->port()));
  stranger.send("GET /s HTTP/1.1\r\nHost: a\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  std::string got = stranger.readAll();
  EXPECT_NE(got.find("ok /s"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // closed by the server, not the guard
  // Newcomers while the owner holds a slot: each evicts the older stranger, never the owner.
  Peer a, b;
  ASSERT_TRUE(a.connect(server->port()));
  a.send("GET /a HTTP/1.1\r\nHost: a\r\n");  // half a head: still a stranger
  ASSERT_TRUE(b.connect(server->port()));
  b.send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(b.readAll().find("ok /b"), std::string::npos);
  EXPECT_EQ(a.readAll(), "");
  owner.send("GET /o2 HTTP/1.1\r\nHost: a\r\n" + kOwner + "\r\n");
  EXPECT_NE(owner.readUntil("ok /o2").find("ok /o2"), std::string::npos);
}
