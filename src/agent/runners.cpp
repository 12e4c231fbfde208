#include "agent/agent.hpp"

namespace brisvane::agent {

std::vector<std::string> runnableCapabilities() {
  // Job runners register here as they are built.
  return {};
}

}  // namespace brisvane::agent
