#pragma once
// The control bridge's address file, "ui-url" in the data folder: one line
// "http://127.0.0.1:PORT/#TOKEN", written whole (owner-only) once the bridge listens and
// removed when the worker stops. Its presence is the sign that the worker is up; the worker,
// the terminal commands, the tests and the tools all read and write it through this type.
// Scripts split the line with ${url%#*} (the address) and ${url#*#} (the secret).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace brisvane::support {

struct BridgeAddress {
  static constexpr const char* kFile = "ui-url";

  std::string base;   // http://127.0.0.1:PORT/
  std::string token;  // the secret every call carries
  int port = 0;

  // base#token, as the page is opened.
  std::string url() const { return base + "#" + token; }

  // The file's path in a data folder.
  static std::filesystem::path file(const std::filesystem::path& dir) { return dir / kFile; }

  // The address of a bridge listening on 127.0.0.1:port.
  static BridgeAddress loopback(int port, std::string token);

  // The first line of text (a trailing CR, from a file written in text mode, is dropped);
  // nothing unless it is a loopback address with a port and a non-empty secret.
  static std::optional<BridgeAddress> parse(std::string_view text);
  // The file of the data folder; nothing when it is missing or malformed.
  static std::optional<BridgeAddress> read(const std::filesystem::path& dir);

  // Writes the file whole, readable by the user only.
  Result<> write(const std::filesystem::path& dir) const;
  // Removes the file; a missing one is not an error.
  static Result<> remove(const std::filesystem::path& dir);

  friend bool operator==(const BridgeAddress&, const BridgeAddress&) = default;
};

}  // namespace brisvane::support
