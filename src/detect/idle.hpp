#pragma once
// How long the machine's owner has been away from the keyboard and mouse: the source the
// "lend only after N minutes without input" setting reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::detect {

// How long the session's user has touched neither keyboard nor mouse; nullopt when this session
// cannot tell (no login session that tracks it, no display: a headless service).
using IdleFunc = std::function<std::optional<std::chrono::seconds>()>;

// The machine's own source, chosen once, at the first call: on Linux the login session's idle
// state (systemd-logind's IdleHint / IdleSinceHint of the caller's session, read through sd-bus),
// else the X screensaver extension (the idle of its QueryInfo, which XScreenSaverQueryInfo gives,
// read through XCB) when a display is open outside a Wayland session; on Windows
// GetLastInputInfo. Calls are cheap (called every few seconds from one thread), never throw,
// never block more than a moment (bus calls with a short timeout), and keep their connection
// open. Calls from several threads are serialised. The first call, which makes the choice, may
// wait a few seconds for a logind that is slow to answer.
IdleFunc SystemIdle();

// --- SystemIdle's sources one by one (Linux; on Windows idleSourceBuilt is false, LogindIdle
// and XIdle give empty functions and chooseIdle gives SystemIdle()) ---

// Whether this build holds a source: "logind" (libsystemd found at build time) or "x11"
// (XCB's screensaver library); the sources left out give empty functions.
bool idleSourceBuilt(std::string_view source);

// logind's idle state of this process's session (/org/freedesktop/login1/session/auto: the
// caller's session, or its user's display session for a process outside any, such as a user
// service) on the system bus, or on the bus at busAddress when one is given. Empty when no bus
// answers or logind knows no such session (this first question waits up to 10 s for logind's
// answers). A call gives nullopt when the bus or logind does not answer within a second (the
// connection is opened again at the next call when it was lost).
IdleFunc LogindIdle(const std::string& busAddress = {});

// The X server's idle time (the screensaver extension) on the named display. Empty when the
// display does not open or lacks the extension. A call gives nullopt once the server is gone
// (the program goes on: the connection's end does not exit it); the display is opened again at
// the next call.
IdleFunc XIdle(const std::string& display);

// The display XIdle is asked about, from $DISPLAY and $WAYLAND_DISPLAY: none when DISPLAY is
// unset or empty, and none in a Wayland session, whose X server (Xwayland) sees only the input
// that goes to X windows: its idle time grows while the owner types into the others.
std::optional<std::string> idleDisplay(const std::optional<std::string>& display,
                                       const std::optional<std::string>& waylandDisplay);

// SystemIdle's choice on Linux: logind on busAddress (empty: the system bus) when it knows the
// session, else X on display when one is given and opens, else a function that always gives
// nullopt. Never empty.
IdleFunc chooseIdle(const std::string& busAddress, const std::optional<std::string>& display);

// --- The arithmetic of each source ---

// logind's IdleHint (whether the session is idle) and IdleSinceHint (when it became so, in µs
// since the epoch, realtime) read at now: 0 when not idle, when the time was never set (0) or
// lies after now (a clock set back).
std::chrono::seconds idleFromLogind(bool idleHint, std::uint64_t idleSinceMicros,
                                    std::chrono::system_clock::time_point now);

// Windows' millisecond ticks (GetTickCount and LASTINPUTINFO.dwTime), which wrap every 49.7
// days: now − lastInput modulo 2^32, and 0 for a last input that seems later than now (by less
// than half the range: input that came between the two readings).
std::chrono::seconds idleFromTicks(std::uint32_t now, std::uint32_t lastInput);

}  // namespace brisvane::detect
