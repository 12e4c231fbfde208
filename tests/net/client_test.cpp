// The HTTP client against the loopback server: bodies, limits, streams, time limits and
// cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/server.hpp"
#include "support/json.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

// Routes by path; "/hang" answers only when the test ends.
class Server {
 public:
  using Route = std::function<void(const net::ServerRequest&, net::Responder&)>;
  // Port 0 lets the system pick a free port, so tests don't collide. The handler captures this, so
  // the object must stay in place while the server runs.
  explicit Server(Route route) : route_(std::move(route)) {
    auto s = net::LoopbackServer::Listen(0, [this](const net::ServerRequest& req, net::Responder& res) {
      if (req.path == "/hang") {
        std::unique_lock lk(mu_);
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        cv_.wait(lk, [&] { return released_; });
        res.respond(200, "text/plain", "late");
        return;
      }
      route_(req, res);
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  // Hung handlers are released before the server is stopped. Without that, a handler in "/hang"
  // would wait on the condition variable forever.
  ~Server() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->Stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

 private:
  Route route_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last so that it is destroyed first, while the route, mutex and condition variable
  // used by its handler still exist.
  std::unique_ptr<net::LoopbackServer> server_;
};

net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

// Echoes what it got: method, path and query, a header, the body.
void echo(const net::ServerRequest& req, net::Responder& res) {
  // The whole request comes back as one line, so a test can compare it with a single string. A
  // missing header shows as empty brackets.
  res.respond(req.path == "/missing" ? 404 : 200, "text/x-echo; charset=utf-8",
              req.method + " " + req.target + " [" + req.header("x-test") + "] [" + req.header("content-type") +
                  "] " + req.body);
}

}  // namespace

TEST(HttpClient, SendsAndReceives) {
  Server server(echo);
  net::Client http(30s);
  struct Case {
    std::string method, path, body, header, want;
    long status;
  };
  // An empty header field means X-Test is not sent. Wants with an empty body end in a space, since
  // echo writes the separator in any case.
  const std::vector<Case> cases = {
      {"GET", "/a?b=c&d=%20", "", "1", "GET /a?b=c&d=%20 [1] [] ", 200},
      {"POST", "/p", "payload", "", "POST /p [] [text/plain] payload", 200},
      {"POST", "/empty", "", "", "POST /empty [] [text/plain] ", 200},
      {"PUT", "/u", "x", "", "PUT /u [] [text/plain] x", 200},
      {"DELETE", "/d", "", "", "DELETE /d [] [] ", 200},
      {"GET", "/missing", "", "", "GET /missing [] [] ", 404},
  };
  for (const auto& c : cases) {
    net::Request r = get(server.url(c.path));
    r.method = c.method;
    r.body = c.body;
    if (!c.header.empty()) r.headers.emplace_back("X-Test", c.header);
    // Only these two methods get a type, so the DELETE case also checks that the client adds none
    // of its own.
    if (c.method == "POST" || c.method == "PUT") r.headers.emplace_back("Content-Type", "text/plain");
    auto resp = http.Do(support::Token(), r);
    ASSERT_TRUE(resp) << c.method << " " << c.path << ": " << resp.error().msg;
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->body, c.want) << c.path;
    EXPECT_EQ(resp->contentType, "text/x-echo; charset=utf-8");
  }
  // jsonPost has to supply the method, the content type and the compact body by itself.
  auto json = http.Do(support::Token(), net::jsonPost(server.url("/j"), support::Json{{"a", 1}}));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->body, "POST /j [] [application/json] {\"a\":1}");
}

TEST(HttpClient, MultipartBodies) {
  Server server(echo);
  net::Client http(30s);
  net::Request r = get(server.url("/up"));
  r.method = "POST";
  r.multipart.push_back({"field", "value", std::nullopt, ""});
  // The explicit length keeps the zero byte: built from the bare literal, the string would end
  // after "PNG". The payload check further down needs all five bytes.
  r.multipart.push_back({"file", std::string("PNG\0\1", 5), "a b.png", "image/png"});
  auto resp = http.Do(support::Token(), r);
  ASSERT_TRUE(resp) << resp.error().msg;
  const std::string& body = resp->body;
  auto ct = body.find("[multipart/form-data; boundary=");
  ASSERT_NE(ct, std::string::npos) << body;
  auto bEnd = body.find(']', ct);
  // The boundary is random to the test, so it is read back from the echoed content type. 31 is the
  // length of the text searched for above, up to and including the equals sign.
  std::string boundary = body.substr(ct + 31, bEnd - ct - 31);
  // The boundary parameter may arrive in quotes, which are not part of the delimiter lines in the
  // body.
  if (boundary.size() > 1 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  // Skips the closing bracket and the space that echo puts before the body.
  std::string payload = body.substr(bEnd + 2);
  EXPECT_EQ(payload.rfind("--" + boundary + "\r\n", 0), 0u) << payload;
  // The blank line follows the disposition directly, so a part with an empty type must carry no
  // Content-Type line.
  EXPECT_NE(payload.find("Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + boundary),
            std::string::npos)
      << payload;
  EXPECT_NE(payload.find("Content-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"), std::string::npos)
      << payload;
  // The last delimiter ends in two more dashes, which mark the end of the whole body.
  EXPECT_NE(payload.find("Content-Type: image/png\r\n\r\n" + std::string("PNG\0\1", 5) + "\r\n--" + boundary + "--"),
            std::string::npos)
      << payload;
}

TEST(HttpClient, BodyLimits) {
  Server server([](const net::ServerRequest& req, net::Responder& res) {
    res.respond(req.path == "/err" ? 500 : 200, "text/plain", std::string(100000, 'x'));
  });
  net::Client http(30s);
  net::Request r = get(server.url("/ok"));
  r.maxBody = 1000;
  auto big = http.Do(support::Token(), r);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "toolarge");
  // The same request with truncate set turns the failure into a success holding the first 1000
  // bytes.
  r.truncate = true;
  auto cut = http.Do(support::Token(), r);
  ASSERT_TRUE(cut) << cut.error().msg;
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  // An error answer is read for its message: its beginning, not a failure.
  r = get(server.url("/err"));
  r.maxBody = 1000;
  auto err = http.Do(support::Token(), r);
  ASSERT_TRUE(err) << err.error().msg;
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, std::string(1000, 'x'));
  // The limit is inclusive: a body of exactly 100000 bytes passes whole.
  r.maxBody = 100000;
  err = http.Do(support::Token(), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->body.size(), 100000u);
}

TEST(HttpClient, StreamsLines) {
  Server server([](const net::ServerRequest& req, net::Responder& res) {
    if (req.path == "/err") return res.respond(503, "text/plain", "busy\nnow");
    if (req.path == "/long") return res.respond(200, "text/plain", "short\n" + std::string(5000, 'l') + "\n");
    if (!res.startStream(200, "application/x-ndjson")) return;
    // The pieces cut across lines on purpose. "tw" and "o\r\n" join to "two" without the carriage
    // return, the lone "\n" is an empty line, and "thr" and "ee" give "three" although no newline
    // ends it.
    for (const char* piece : {"one\n", "tw", "o\r\n", "\n", "thr", "ee"}) {
      if (!res.write(piece)) return;
      // The pause makes it likely that the pieces reach the client in separate reads.
      std::this_thread::sleep_for(5ms);
    }
  });
  net::Client http(30s);
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  auto st = http.Stream(support::Token(), get(server.url("/s")), collect, 100);
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));

  // The reader stops early: no error.
  lines.clear();
  st = http.Stream(support::Token(), get(server.url("/s")), [&](std::string_view l) {
    lines.emplace_back(l);
    return false;
  }, 100);
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(lines, (std::vector<std::string>{"one"}));

  lines.clear();
  // The second line of 5000 bytes breaks the limit of 100, but the short line before it has
  // already been handed to the callback.
  st = http.Stream(support::Token(), get(server.url("/long")), collect, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, "toolarge");
  EXPECT_EQ(lines, (std::vector<std::string>{"short"}));

  lines.clear();
  std::string errBody;
  // The body of an error status goes to errBody in one piece, line break included, and the line
  // callback is not called.
  st = http.Stream(support::Token(), get(server.url("/err")), collect, 100, &errBody);
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(*st, 503);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(errBody, "busy\nnow");
}

TEST(HttpClient, TimeLimitsAndCancellation) {
  Server server(echo);
  // The call's own limit, shorter than the client's.
  net::Client http(600s);
  // The client allows 600 seconds, so a quick "timeout" can only come from the limit set on this
  // request.
  net::Request r = get(server.url("/hang"));
  r.timeout = 300ms;
  auto res = http.Do(support::Token(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "timeout");
  // The client's limit.
  net::Client quick(300ms);
  res = quick.Do(support::Token(), get(server.url("/hang")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "timeout");
  // The token, cancelled from another thread while the call waits; a later call on the
  // same client still works.
  auto tok = support::Token().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    tok.cancel();
  });
  res = http.Do(tok, get(server.url("/hang")));
  // Joined before the assertions: ASSERT_FALSE returns from the test on failure, and destroying a
  // thread that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "canceled");
  res = http.Do(support::Token(), get(server.url("/after")));
  ASSERT_TRUE(res) << res.error().msg;
  EXPECT_EQ(res->status, 200);
  // The token's deadline.
  res = http.Do(support::Token().withTimeout(200ms), get(server.url("/hang")));
  // A deadline carried by the token has its own code, so callers can tell it from the "timeout" of
  // a request or client limit.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "deadline");
  // Already cancelled: nothing is sent.
  auto done = support::Token().child();
  done.cancel();
  res = http.Do(done, get(server.url("/never")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "canceled");
}

TEST(HttpClient, ConnectionErrors) {
  // The URL outlives the server: the inner scope ends first, so the call meets a port on which the
  // test's server no longer listens.
  std::string url;
  {
    Server gone(echo);
    url = gone.url("/x");
  }
  net::Client http(30s);
  auto res = http.Do(support::Token(), get(url));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "connect");
}

TEST(HttpClient, LoopbackAddresses) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8188/prompt", true},
      {"http://localhost:11434", true},
      {"http://LocalHost./api", true},
      {"http://comfy.localhost:8188/", true},
      {"ws://[::1]:8188/ws?clientId=x", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]:9/", true},
      {"http://127.255.0.1/", true},
      {"http://user:pw@127.0.0.1:1/", true},
      {"https://brisvane.example/api", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://example.com/?h=127.0.0.1", false},
      {"http://example.com#@127.0.0.1", false},
      {"http://[::2]/", false},
      {"http://1270.0.0.1/", false},
      {"http://127.0.0/", false},
      {"http://127.0.0.256/", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::isLoopbackURL(c.url), c.loopback) << c.url;
}

#ifndef _WIN32
// Sets an environment variable for its lifetime ("" unsets it).
class Env {
 public:
  Env(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed below.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value.empty()) ::unsetenv(name_.c_str());
    else ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // A variable that was set but empty is restored as empty, while one that was absent is removed
  // again.
  ~Env() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // A copy would restore the variable a second time, possibly after a later change.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The proxy variables of the environment never apply to loopback peers (the bridge, ComfyUI,
// Ollama); any other host still goes through the proxy, which shows that it is in effect.
TEST(HttpClient, LoopbackPeersNeverGoThroughAProxy) {
  Server proxy([](const net::ServerRequest&, net::Responder& res) { res.respond(200, "text/plain", "proxy"); });
  Server peer([](const net::ServerRequest&, net::Responder& res) { res.respond(200, "text/plain", "direct"); });
  // Cuts the fixed prefix off the base URL, which leaves only the port number.
  const std::string port = peer.url("").substr(std::string("http://127.0.0.1:").size());
  // An inherited exception list could let hosts bypass the proxy and spoil the comparison, so both
  // spellings are cleared for the whole test.
  Env noProxy("no_proxy", ""), noProxyUpper("NO_PROXY", "");
  for (const char* var : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    // Restored at the end of each pass, so the test sets only one of the three variables at a
    // time.
    Env set(var, proxy.url("/"));
    struct Case {
      std::string url;
      const char* answer;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/x", "direct"},
        {"http://localhost:" + port + "/x", "direct"},
        {"http://brisvane.invalid:" + port + "/x", "proxy"},
    };
    // Created after the variable is set, so the setting is in place for both construction and
    // calls.
    net::Client http(30s);
    for (const auto& c : cases) {
      auto r = http.Do(support::Token(), get(c.url));
      ASSERT_TRUE(r) << var << " " << c.url << ": " << r.error().msg;
      // Names under .invalid are reserved and don't resolve, so the "proxy" answer can only come
      // through the proxy. Both loopback URLs carry the peer's port and must reach it directly.
      EXPECT_EQ(r->body, c.answer) << var << " " << c.url;
    }
  }
}
#endif
