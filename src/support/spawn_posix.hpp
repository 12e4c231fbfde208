#pragma once
// posix_spawn attributes shared by the programs the worker starts (POSIX systems only).
#include <spawn.h>

namespace brisvane::support {

// Initialises attr for a child that starts with no signal blocked and with the signals the
// worker handles or ignores (SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD) back at their
// defaults. extraFlags adds posix_spawn flags (for example POSIX_SPAWN_SETSID). The caller
// destroys attr.
void initSpawnAttr(posix_spawnattr_t& attr, short extraFlags = 0);

// Adds to fa, after the caller's own actions (which place the child's standard input, output
// and error), the closing of every descriptor above 2: a child gets those three and nothing
// else, whether or not the worker's descriptors (sockets, pipes, locks) are close-on-exec.
void closeInherited(posix_spawn_file_actions_t& fa);

}  // namespace brisvane::support
