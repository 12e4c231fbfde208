// The HTTP client on POSIX systems: libcurl.
#include "net/http.hpp"

#include "net/body_sink.hpp"
#include "net/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace brisvane::net {

using support::Error;
using support::fail;
using support::format;

namespace {

void globalInit() {
  // libcurl's global setup must come before its handles are made, and clients on several threads
  // may get here together; newTransport calls this first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body's pieces go to the sink once the status is known.
struct Sink {
  BodySink& body;
  CURL* easy = nullptr;
  long status = 0;
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR.
// performOn then reads the sink's flags to tell a wanted stop from a body that is too large.
size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The headers are in by the time body bytes arrive, so the status can be read on the first piece
  // and kept for the later ones.
  if (s->status == 0) curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &s->status);
  return s->body.feed(s->status, std::string_view(ptr, len)) ? len : 0;
}

// Must report the full size as consumed, or libcurl aborts the transfer.
size_t discardHeader(char*, size_t size, size_t n, void*) { return size * n; }

// Drives one transfer to its end on the calling thread. It goes through the multi interface
// because a wait there can be woken from another thread, which lets a cancelled token end the call
// promptly.
Result<long> performOn(CURL* easy, CURLM* multi, const Token& tok, const Request& req, std::chrono::milliseconds limit,
                       Sink& sink, std::string* contentType) {
  // The handle is reused, so the previous call's options, among them a pointer to a sink that no
  // longer exists, must go. Live connections survive a reset.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.maxRedirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, discardHeader);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Loopback peers directly: a proxy from the environment would receive their secrets.
  if (isLoopbackURL(req.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The token's own deadline ends the call through cancellation, so that callers see the
  // token's error; only the client's or the call's limit is the transfer's time limit.
  auto ms = limit.count();
  if (ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // A name with no value removes the header: libcurl would otherwise announce larger bodies with
  // "Expect: 100-continue" and wait for the server's answer before sending them.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  if (!req.multipart.empty()) {
    mime = curl_mime_init(easy);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      // Copies the data, with its length given, so a part may hold zero bytes.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (req.method == "POST" || req.method == "PUT" || !req.body.empty()) {
    // The explicit size lets the body contain zero bytes. POSTFIELDS below keeps just the pointer,
    // so req.body must stay unchanged until the transfer ends; this holds because the call blocks.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
  // A PUT is set up as a POST above, and only the method word is replaced here.
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  else if (req.method == "GET" && req.body.empty() && req.multipart.empty()) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);

  curl_multi_add_handle(multi, easy);
  // Wake the wait below as soon as the token ends.
  auto reg = tok.onCancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        // Copied out at once, since the message does not outlive the handle's removal from the
        // multi handle.
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (tok.cancelled()) break;
    // Returns on socket activity, a wakeup or a libcurl timer, and after one second at the latest.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (tok.cancelled()) break;
  }
  // Unregistered before the multi handle goes back to the pool, so a late cancellation doesn't
  // wake another call's wait. The header list and form are freed after the easy handle is
  // detached, as the transfer uses them until then.
  reg.reset();
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  if (!done) return std::unexpected(tok.err());
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (contentType) {
    char* ct = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
    // The string belongs to the easy handle, hence the copy; it is null when the answer had no
    // Content-Type.
    if (ct) *contentType = ct;
  }
  // The callback asked to stop, so the write error counts as success and the status is returned.
  if (result == CURLE_WRITE_ERROR && sink.body.stopped) return status;
  if (result == CURLE_WRITE_ERROR && sink.body.tooLarge)
    return fail(sink.body.onLine ? "ligne trop longue" : "réponse trop grande", "toolarge");
  if (result != CURLE_OK) {
    // When the transfer failed and the token has ended as well, the caller gets the token's error.
    if (tok.cancelled()) return std::unexpected(tok.err());
    std::string code = "transport";
    if (result == CURLE_OPERATION_TIMEDOUT) code = "timeout";
    else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) code = "connect";
    // The URL may carry a secret in its query: name the host only.
    return fail(format("%s %s: %s", req.method.c_str(), req.url.substr(0, req.url.find('?')).c_str(),
                       curl_easy_strerror(result)),
                code);
  }
  return status;
}

}  // namespace

namespace detail {

// Both handles are kept together because connections opened through the multi interface are pooled
// in the multi handle; keeping it is what allows their reuse.
struct Transport {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void TransportDeleter::operator()(Transport* t) const {
  if (t->easy) curl_easy_cleanup(t->easy);
  if (t->multi) curl_multi_cleanup(t->multi);
  delete t;
}

// A handle that could not be made stays null here; perform checks for that and reports a
// "transport" error.
TransportPtr newTransport() {
  globalInit();
  TransportPtr t(new Transport);
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  return t;
}

Result<long> perform(Transport& t, const Token& tok, const Request& req, std::chrono::milliseconds limit,
                     BodySink& body, std::string* contentType) {
  if (!t.easy || !t.multi) return fail("libcurl indisponible", "transport");
  Sink sink{body, t.easy};
  return performOn(t.easy, t.multi, tok, req, limit, sink, contentType);
}

}  // namespace detail

}  // namespace brisvane::net
