#include "app/instance.hpp"

#include <cstdint>

namespace brisvane::app {

std::string instanceName(std::string_view folderText) {
  // FNV-1a, 64 bits: a stable spread of the folder's bytes, not a secret.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : folderText) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kInstanceId);
  out += '-';
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

}  // namespace brisvane::app
