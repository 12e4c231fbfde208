#pragma once
// Names of the hub session's states, as reported to the agent and shown in the window.
#include <array>
#include <string_view>

namespace brisvane::hubconn {

// Every state a connection reports; the agent records "" while there is no connection.
inline constexpr std::array<std::string_view, 6> kStates{"connecting", "online",  "offline",
                                                         "suspended",  "revoked", "outdated"};

// States whose window line carries a warning telling the user what to do.
inline constexpr std::array<std::string_view, 2> kStatesWithHelp{"suspended", "outdated"};

}  // namespace brisvane::hubconn
