#pragma once
// Whole files read and written by tests and tools.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brisvane::testsupport {

// The file's bytes; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes data as the whole file and gives it mode.
inline void spit(const std::filesystem::path& p, const std::string& data,
                 std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(p, std::ios::binary) << data;
  std::filesystem::permissions(p, mode);
}

}  // namespace brisvane::testsupport
