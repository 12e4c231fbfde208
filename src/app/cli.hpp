#pragma once
// Control of a running worker from the terminal: the commands talk to the worker of the
// data folder through its loopback bridge (the address and secret in "ui-url").
#include <cstdio>
#include <string>
#include <vector>

namespace brisvane::app {

// True when arg names a terminal command (status, pause, resume, link, unlink, jobs, open).
bool isCommand(const std::string& arg);

// Runs the command with its arguments; the process's exit status: 0 done, 1 failed (no
// worker running, a refused operation), 2 usage error. Results go to out, problems to err.
int runCommand(const std::string& command, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace brisvane::app
