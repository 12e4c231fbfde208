#pragma once
// Where a response body goes, piece by piece, for both systems' clients: collected up to a
// limit (or cut there), or split into lines for Client::Stream (net's own .cpp files only).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brisvane::net {

struct BodySink {
  // Collect mode.
  std::string* body = nullptr;
  std::size_t maxBody = 0;
  bool truncate = false;
  // Line mode: a 2xx body is split into lines, another one collected into errBody.
  const std::function<bool(std::string_view)>* onLine = nullptr;
  std::size_t maxLine = 0;
  std::string* errBody = nullptr;
  // Piece mode: a 2xx body is handed over as it comes, another one collected into errBody.
  const std::function<bool(std::string_view)>* onData = nullptr;

  std::string pending;     // a line not ended yet
  bool stopped = false;    // the reader asked to stop, or the body was cut at maxBody
  bool tooLarge = false;   // a line or a 2xx body over its limit

  // Takes the next piece of the body of an answer with this status; false: stop reading.
  bool feed(long status, std::string_view data);
  // After the whole body: its last line, when it has no line end.
  void finish(long status);
};

}  // namespace brisvane::net
