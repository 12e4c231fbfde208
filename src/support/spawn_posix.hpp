#pragma once
// posix_spawn attributes shared by the programs the worker starts (POSIX systems only).
#include <spawn.h>

namespace brisvane::support {

// Initialises attr for a child that starts with no signal blocked and with the signals the
// worker handles or ignores (SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD) back at their
// defaults. extraFlags adds posix_spawn flags (for example POSIX_SPAWN_SETSID). The caller
// destroys attr.
void initSpawnAttr(posix_spawnattr_t& attr, short extraFlags = 0);

}  // namespace brisvane::support
