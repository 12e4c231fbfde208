#pragma once
// Names of the hub session's states shown in the window (the states themselves and their
// texts: hubconn.hpp).
#include <array>
#include <string_view>

namespace brisvane::hubconn {

// States whose window line carries a warning telling the user what to do.
inline constexpr std::array<std::string_view, 2> kStatesWithHelp{"suspended", "outdated"};

}  // namespace brisvane::hubconn
