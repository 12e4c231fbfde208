// The loopback server's limits: what a client may take before its request is looked at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/server.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // generous: only guards the test against hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes; the bytes read.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::unique_ptr<net::LoopbackServer> listen(net::ServerLimits limits) {
  auto s = net::LoopbackServer::Listen(
      0, [](const net::ServerRequest& req, net::Responder& res) { res.respond(200, "text/plain", "ok " + req.path); },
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
  int fd = dial(server->port());
  ASSERT_GE(fd, 0);
  std::string half = "GET /x HTTP/1.1\r\nHost: a\r\n";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // closed by the server, not the guard
  ::close(fd);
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
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(dial(server->port()));
  // The fifth is closed at once without an answer.
  int extra = dial(server->port());
  ASSERT_GE(extra, 0);
  std::string req = "GET /z HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  (void)::send(extra, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readAll(extra), "");
  ::close(extra);
  // Once one leaves, a newcomer is served again.
  ::close(idle.back());
  idle.pop_back();
  std::string answer;
  for (int i = 0; i < 400 && answer.empty(); ++i) {
    int fd = dial(server->port());
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    answer = readAll(fd);
    ::close(fd);
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(answer.find("ok /z"), std::string::npos) << answer;
  for (int fd : idle) ::close(fd);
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
