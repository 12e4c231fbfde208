#include "detect/detect.hpp"

namespace brisvane::detect {

// The driver puts nvidia-smi on the search path here: no other place is looked at.
std::vector<std::string> nvidiaSMIFolders() { return {}; }

}  // namespace brisvane::detect
