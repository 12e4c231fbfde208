// The WebSocket client against the loopback server's upgrade hand-over and the server side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <vector>

#include "net/server.hpp"
#include "net/websocket.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

// Text of n bytes whose period (26) matches neither the frame mask's (4) nor any buffer's,
// so bytes moved, repeated or lost show.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Where two messages part: their sizes and the first differing byte, not their bytes.
testing::AssertionResult sameMessage(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return testing::AssertionFailure() << "got " << got.size() << " bytes for " << want.size()
                                     << ", the first difference at byte " << i;
}

// Wine's WinHTTP (8.0) cannot send a WebSocket message that has to wait for the peer to
// read: each overlapped send that completes at once leaves its completion queued, and a later
// send that waits takes one of those for its own. It then reports the message sent while the
// waiting part still goes out of a buffer it refills (bytes changed), or gives up on the rest
// (message cut short: the peer waits, and 30 s later the socket's keep-alive pong lands
// inside the message). Windows' WinHTTP is not Wine's; under Wine the client sends no message
// larger than the socket takes at once.
bool underWine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A server whose sockets echo every message back, refuse with a set status, close with
// a reason when a message says "close", or send pattern(n) for "send n".
class EchoServer {
 public:
  EchoServer() {
    auto s = net::LoopbackServer::Listen(0, [](const net::ServerRequest&, net::Responder& res) {
      res.respond(404, "text/plain", "not found");
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    server_->onUpgrade([this](net::Connection conn) {
      auto ws = net::WebSocket::Accept(std::move(conn), [this](const net::WebSocket::Upgrade& up) {
        std::lock_guard lk(mu_);
        upgrades_.push_back(up);
        return refuse_ ? refuse_ : 101;
      });
      if (!ws) return;
      auto& sock = **ws;
      while (auto m = sock.Read()) {
        {
          std::lock_guard lk(mu_);
          received_.push_back(m->data);
        }
        cv_.notify_all();
        if (m->data == "close") {
          sock.CloseWithReason(4001, "asked to");
          return;
        }
        if (m->data.rfind("send ", 0) == 0) {
          if (!sock.Write(pattern(std::stoul(m->data.substr(5))), 10s, false)) return;
          continue;
        }
        if (!sock.Write(m->data, 10s, m->binary)) return;
      }
    });
  }
  std::string url(const std::string& path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  void refuseWith(int status) {
    std::lock_guard lk(mu_);
    refuse_ = status;
  }
  std::vector<net::WebSocket::Upgrade> upgrades() {
    std::lock_guard lk(mu_);
    return upgrades_;
  }
  bool waitReceived(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return received_.size() >= n; });
  }
  std::vector<std::string> received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int refuse_ = 0;
  std::vector<net::WebSocket::Upgrade> upgrades_;
  std::vector<std::string> received_;
  std::unique_ptr<net::LoopbackServer> server_;  // last: stopped before the state goes
};

}  // namespace

TEST(WebSocket, MessagesGoBothWaysWhole) {
  EchoServer server;
  net::WebSocket::DialOptions opts;
  opts.headers.emplace_back("Authorization", "Bearer abc");
  auto ws = net::WebSocket::Dial(support::Token(), server.url("/ws?x=1"), opts);
  ASSERT_TRUE(ws) << ws.error().msg;
  auto& sock = **ws;
  struct Case {
    std::string data;
    bool binary;
  };
  const std::string large = pattern(3u << 20);  // larger than any frame or socket buffer
  std::vector<Case> cases = {
      {"hello", false},
      {"", false},
      {"é ✓ 日本", false},
      {std::string("\0\1\2\xff", 4), true},
  };
  if (underWine())
    std::cout << "(Wine: the client's large message is left out, see underWine)\n";
  else
    cases.push_back({large, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.binary ? "binary" : "text") << " message of " << c.data.size() << " bytes");
    ASSERT_TRUE(sock.Write(c.data, 30s, c.binary));
    auto m = sock.Read();
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_TRUE(sameMessage(m->data, c.data));
    EXPECT_EQ(m->binary, c.binary);
  }
  // The server's large message comes whole, in as many reads as it takes.
  ASSERT_TRUE(sock.Write("send " + std::to_string(large.size()), 30s, false));
  auto m = sock.Read();
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_TRUE(sameMessage(m->data, large));
  EXPECT_FALSE(m->binary);
  auto ups = server.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/ws?x=1");
  EXPECT_EQ(ups[0].headers["authorization"], "Bearer abc");
}

// Dialled sockets share the process's I/O thread: each keeps its own messages, and one that
// goes away (its reads and writes ended) leaves the others working. The host is given by name
// and by address (a name is looked up on the dialling thread).
TEST(WebSocket, SocketsDialledTogetherKeepTheirOwnMessages) {
  EchoServer server;
  const std::string byAddress = server.url();
  const std::string byName = "ws://localhost:" + byAddress.substr(byAddress.rfind(':') + 1);
  std::vector<std::unique_ptr<net::WebSocket>> socks;
  for (const auto& url : {byAddress, byName, byAddress}) {
    auto ws = net::WebSocket::Dial(support::Token(), url, {});
    ASSERT_TRUE(ws) << url << ": " << ws.error().msg;
    socks.push_back(std::move(*ws));
  }
  auto roundTrip = [](net::WebSocket& ws, const std::string& text) {
    if (auto w = ws.Write(text, 30s); !w) return "write: " + w.error().msg;
    auto m = ws.Read();
    return m ? m->data : "read: " + m.error().msg;
  };
  for (std::size_t i = 0; i < socks.size(); ++i)
    EXPECT_EQ(roundTrip(*socks[i], "socket " + std::to_string(i)), "socket " + std::to_string(i));
  // The middle one goes while the first waits in a read on another thread.
  std::string first;
  std::thread reader([&] {
    auto m = socks[0]->Read();
    first = m ? m->data : "read: " + m.error().msg;
  });
  socks[1].reset();
  EXPECT_EQ(roundTrip(*socks[2], "still here"), "still here");
  ASSERT_TRUE(socks[0]->Write("first again", 30s));
  reader.join();
  EXPECT_EQ(first, "first again");
}

// A read started in the background hands over the message, or the end of the socket when it
// is closed meanwhile.
TEST(WebSocket, ReadAsyncGivesTheMessageOrTheEnd) {
  EchoServer server;
  auto ws = net::WebSocket::Dial(support::Token(), server.url(), {});
  ASSERT_TRUE(ws) << ws.error().msg;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // each message, or "error: ..."
  auto read = [&] {
    (*ws)->ReadAsync([&](support::Result<net::WebSocket::Message> m) {
      std::lock_guard lk(mu);
      got.push_back(m ? m->data : "error: " + m.error().code);
      cv.notify_all();
    });
  };
  auto next = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return got.size() >= n; }) ? got[n - 1] : std::string("nothing");
  };
  read();
  ASSERT_TRUE((*ws)->Write("one", 30s));
  EXPECT_EQ(next(1), "one");
  read();
  (*ws)->Close();
  EXPECT_EQ(next(2), "error: read");
}

TEST(WebSocket, RefusedUpgradeGivesTheStatus) {
  EchoServer server;
  for (int status : {401, 403, 503}) {
    server.refuseWith(status);
    int got = -1;
    auto ws = net::WebSocket::Dial(support::Token(), server.url(), {}, &got);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().code, "http");
    EXPECT_EQ(got, status);
  }
  // Nobody listening: a connection error, no status.
  int got = -1;
  std::string url;
  {
    EchoServer gone;
    url = gone.url();
  }
  auto ws = net::WebSocket::Dial(support::Token(), url, {}, &got);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code, "connect");
  EXPECT_EQ(got, 0);
}

TEST(WebSocket, BadAddressesAreRefused) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://user:pw@127.0.0.1/", "ws://[::1/"}) {
    auto ws = net::WebSocket::Dial(support::Token(), url, {});
    EXPECT_FALSE(ws) << url;
  }
}

TEST(WebSocket, PeerCloseCarriesCodeAndReason) {
  EchoServer server;
  auto ws = net::WebSocket::Dial(support::Token(), server.url(), {});
  ASSERT_TRUE(ws) << ws.error().msg;
  ASSERT_TRUE((*ws)->Write("close", 10s));
  auto m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, "closed");
  EXPECT_NE(m.error().msg.find("4001"), std::string::npos) << m.error().msg;
  EXPECT_NE(m.error().msg.find("asked to"), std::string::npos) << m.error().msg;
}

TEST(WebSocket, ReadLimitRefusesLargerMessages) {
  EchoServer server;
  auto ws = net::WebSocket::Dial(support::Token(), server.url(), {});
  ASSERT_TRUE(ws) << ws.error().msg;
  (*ws)->SetReadLimit(1000);
  ASSERT_TRUE((*ws)->Write(std::string(1000, 'a'), 10s));
  auto ok = (*ws)->Read();
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->data.size(), 1000u);
  ASSERT_TRUE((*ws)->Write(std::string(1001, 'b'), 10s));
  EXPECT_FALSE((*ws)->Read());
}

TEST(WebSocket, CloseFromAnotherThreadEndsARead) {
  EchoServer server;
  auto ws = net::WebSocket::Dial(support::Token(), server.url(), {});
  ASSERT_TRUE(ws) << ws.error().msg;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*ws)->Close();
  });
  auto m = (*ws)->Read();  // nothing comes: only Close ends it
  closer.join();
  EXPECT_FALSE(m);
  EXPECT_FALSE((*ws)->Write("late", 10s));
}

// Writers on many threads at once: every message arrives whole and once.
TEST(WebSocket, ConcurrentWritersSendWholeMessages) {
  EchoServer server;
  auto ws = net::WebSocket::Dial(support::Token(), server.url(), {});
  ASSERT_TRUE(ws) << ws.error().msg;
  auto& sock = **ws;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(20000 + i, 'a' + t);
        EXPECT_TRUE(sock.Write(msg, 30s));
      }
    });
  std::set<std::string> echoed;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = sock.Read();
    ASSERT_TRUE(m) << m.error().msg;
    echoed.insert(m->data);
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(server.waitReceived(kThreads * kEach));
  for (const auto& msg : server.received()) {
    auto a = msg.find(':'), b = msg.find(':', a + 1);
    int t = std::stoi(msg.substr(0, a)), i = std::stoi(msg.substr(a + 1, b - a - 1));
    EXPECT_EQ(msg.substr(b + 1), std::string(20000 + i, 'a' + t));
  }
  EXPECT_EQ(echoed.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(WebSocket, CancelledDialReturns) {
  support::Token tok = support::Token().child();
  tok.cancel();
  EchoServer server;
  auto ws = net::WebSocket::Dial(tok, server.url(), {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code, "canceled");
}

// A server that takes the connection and never answers: the handshake's time limit or the
// token ends the dial.
TEST(WebSocket, StalledHandshakeEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto s = net::LoopbackServer::Listen(0, [](const net::ServerRequest&, net::Responder& res) {
    res.respond(404, "text/plain", "");
  });
  ASSERT_TRUE(s);
  (*s)->onUpgrade([&](net::Connection) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  std::string url = "ws://127.0.0.1:" + std::to_string((*s)->port()) + "/ws";
  {
    net::WebSocket::DialOptions opts;
    opts.timeout = 300ms;
    auto ws = net::WebSocket::Dial(support::Token(), url, opts);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().code, "timeout");
  }
  {
    auto tok = support::Token().child();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      tok.cancel();
    });
    net::WebSocket::DialOptions opts;
    opts.timeout = 600s;  // only the token can end it
    auto ws = net::WebSocket::Dial(tok, url, opts);
    canceller.join();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().code, "canceled");
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
}
