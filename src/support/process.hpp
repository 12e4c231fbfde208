#pragma once
// Running outside programs under a cancellation token, with their output collected.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.hpp"
#include "support/error.hpp"

namespace brisvane::support {

// The running program's executable file, as a full path.
Result<std::filesystem::path> executablePath();

// The first executable file named name in the folders of PATH.
std::optional<std::filesystem::path> findInPath(std::string_view name);

// Runs program with args (no shell), stdin and stderr on /dev/null, and gives its whole
// standard output. When the token ends first the program is killed and the token's error
// is given. A non-zero exit gives "exit status N"; output past maxOut is an error.
Result<std::string> runProgram(const Token& tok, const std::filesystem::path& program,
                               const std::vector<std::string>& args, std::size_t maxOut = 16u << 20);

}  // namespace brisvane::support
