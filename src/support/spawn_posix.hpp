#pragma once
// posix_spawn attributes shared by the programs the worker starts (POSIX systems only).
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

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

// Starts program with argv and envp (argv[0] included, both ending in a null pointer) with
// the caller's file actions fa followed by closeInherited's, and signals as initSpawnAttr
// sets them with extraFlags. Destroys fa. Gives posix_spawn's result: 0, or an errno value.
int spawnClean(pid_t& pid, const std::filesystem::path& program, posix_spawn_file_actions_t& fa,
               char* const argv[], char* const envp[], short extraFlags = 0);

// A child that reads its standard input from this process.
struct FedChild {
  pid_t pid = -1;
  int input = -1;  // the writing end of the child's standard input (close-on-exec)
};

// Starts program with argv (argv[0] included) and this process's environment: its standard
// input a fresh pipe whose writing end is given back, its output and error this process's,
// and no other descriptor; signals as initSpawnAttr sets them. The error says "pipe : …" or
// what posix_spawn gave.
Result<FedChild> spawnFed(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace brisvane::support
