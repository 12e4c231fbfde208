#include "detect/idle.hpp"
#include "support/win.hpp"

namespace brisvane::detect {

bool idleSourceBuilt(std::string_view) { return false; }
IdleFunc LogindIdle(const std::string&) { return {}; }
IdleFunc XIdle(const std::string&) { return {}; }
IdleFunc chooseIdle(const std::string&, const std::optional<std::string>&) { return SystemIdle(); }

// The last input of the session this process runs in (a service in session 0 sees none of the
// desktop's). The tick count is read after the last input, so that input arriving between the
// two readings cannot seem to lie in the future.
IdleFunc SystemIdle() {
  return []() -> std::optional<std::chrono::seconds> {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!::GetLastInputInfo(&info)) return std::nullopt;
    return idleFromTicks(::GetTickCount(), info.dwTime);
  };
}

}  // namespace brisvane::detect
