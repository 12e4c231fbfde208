#pragma once
// HTTP client, used for the site, ComfyUI, Ollama and updates alike: libcurl on POSIX
// systems (http_posix.cpp), WinHTTP on Windows (http_windows.cpp, the system's proxy).
// Loopback peers are reached without a proxy (isLoopbackURL).
// Every call runs under a cancellation token (a cancelled call returns promptly), with the
// client's time limit or a shorter one per call. Bodies are read up to a byte limit;
// streamed bodies can be read line by line. Connections are reused within a client.
// TLS certificates are verified against the system store.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::net {

using support::Result;
using support::Token;

// One part of a multipart/form-data body: a text field, or a file when filename is set.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::string contentType;  // for files; empty lets the library choose
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // sent when not empty (or for POST/PUT)
  std::vector<Part> multipart;       // when not empty, replaces body
  std::size_t maxBody = 64u << 20;   // larger bodies fail with code "toolarge"
  bool truncate = false;             // instead, keep the first maxBody bytes and stop reading
  std::chrono::milliseconds timeout{0};  // 0: the client's limit
  // Redirects followed (http and https only); 0 gives a redirect's own answer (3xx).
  int maxRedirects = 0;
};

struct Response {
  long status = 0;
  std::string body;
  std::string contentType;
};

// Error codes: "canceled"/"deadline" (the token), "timeout" (time limit), "toolarge",
// "connect", "transport".
class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Token& tok, const Request& req);

  // Streams the body: onLine gets each line without its line end (the last line too,
  // when not empty); returning false stops reading early without error. A line longer
  // than maxLine fails with code "toolarge". Gives the HTTP status; a non-2xx body is
  // collected (up to maxBody) into errBody instead of being split into lines.
  Result<long> Stream(const Token& tok, const Request& req, const std::function<bool(std::string_view)>& onLine,
                      std::size_t maxLine, std::string* errBody = nullptr);

  // Hands the body of a 2xx answer to onData piece by piece as it arrives; returning false
  // stops reading early without error. Another answer's body is collected (up to maxBody)
  // into errBody. Gives the HTTP status.
  Result<long> Receive(const Token& tok, const Request& req, const std::function<bool(std::string_view)>& onData,
                       std::string* errBody = nullptr);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The program's client for a time limit: made on first use and kept for the program's
// life, so that every caller with that limit reuses its connections.
Client& KeptClient(std::chrono::milliseconds timeout);

// A request with a JSON body and the matching Content-Type.
Request jsonPost(std::string url, const support::Json& body);

// True when url names this machine's loopback interface ("localhost" and its subdomains,
// 127.0.0.0/8, ::1, ::ffff:127.x.y.z). Such peers (the bridge, ComfyUI, Ollama) are always
// reached directly: a proxy set for the user (http_proxy, all_proxy, the system's) never sees
// what is sent to them.
bool isLoopbackURL(std::string_view url);

}  // namespace brisvane::net
