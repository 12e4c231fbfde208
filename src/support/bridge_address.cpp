/*
 * Builds, parses and stores the address line of the control bridge. Reading goes through the same
 * strict parse whatever the file holds, so callers get either a complete address or nothing.
 */
#include "support/bridge_address.hpp"

#include <algorithm>
#include <charconv>

#include "support/files.hpp"

namespace brisvane::support {

namespace {
constexpr std::string_view kLoopback = "http://127.0.0.1:";
}  // namespace

BridgeAddress BridgeAddress::loopback(int port, std::string token) {
  return BridgeAddress{std::string(kLoopback) + std::to_string(port) + "/", std::move(token), port};
}

std::optional<BridgeAddress> BridgeAddress::parse(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The first '#' splits the line, so a later one belongs to the token.
  auto hash = line.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view base = line.substr(0, hash), token = line.substr(hash + 1);
  // The worker listens on the loopback interface only: anything else is not its address.
  if (!base.starts_with(kLoopback) || token.empty()) return std::nullopt;
  std::string_view port = base.substr(kLoopback.size());
  // The trailing slash is counted: two to six characters leave one to five digits, at most 99999,
  // so the conversion below cannot overflow an int.
  if (port.size() < 2 || port.size() > 6 || !port.ends_with('/')) return std::nullopt;
  port.remove_suffix(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  if (n <= 0 || n > 65535) return std::nullopt;
  return BridgeAddress{std::string(base), std::string(token), n};
}

std::optional<BridgeAddress> BridgeAddress::read(const std::filesystem::path& dir) {
  auto raw = readFile(file(dir));
  // A failed read and an absent file both end as nothing, so the caller cannot tell them apart.
  if (!raw || !*raw) return std::nullopt;
  return parse(**raw);
}

Result<> BridgeAddress::write(const std::filesystem::path& dir) const {
  return writeFileAtomic(file(dir), url() + "\n");
}

Result<> BridgeAddress::remove(const std::filesystem::path& dir) { return removeFile(file(dir)); }

}  // namespace brisvane::support
