#pragma once
// CreateProcessW for the programs the worker starts (Windows only): a child inherits the
// three standard handles it is given and no other handle of this process.
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/win.hpp"

namespace brisvane::support::win {

struct Started {
  Handle process;
  DWORD pid = 0;
};

// Starts program with args (after the program's own name on its command line, each quoted
// as needed), its standard input, output and error on in, out and err (inheritable
// handles; NUL for a null one), whatever else this process has open staying out of it.
// flags are added to CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT. The error
// is the system's text.
Result<Started> startWithStdHandles(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                    HANDLE in, HANDLE out, HANDLE err, DWORD flags);

}  // namespace brisvane::support::win
