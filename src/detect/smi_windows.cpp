#include "detect/detect.hpp"
#include "support/files.hpp"

namespace brisvane::detect {

// The driver installs nvidia-smi in System32 (older drivers in NVSMI under Program Files),
// which a service's or a shortcut's PATH does not always list.
std::vector<std::string> nvidiaSMIFolders() {
  auto root = support::getEnv("SystemRoot");
  return nvidiaSMIWindowsCandidates(root ? std::optional<std::string_view>(*root) : std::nullopt);
}

}  // namespace brisvane::detect
