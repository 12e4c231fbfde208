#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "support/files.hpp"
#include "testsupport/system.hpp"

namespace brisvane::testsupport {

std::filesystem::path makeTempFolder(std::string_view prefix) {
  std::string tmpl = support::pathText(std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX"));
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  return tmpl;
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void installFakeNvidiaSmi(const std::filesystem::path& dir) {
  auto script = dir / "nvidia-smi";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "echo \"$*\" >> \"$d/calls\"\n"
         "[ -f \"$d/sleep\" ] && sleep \"$(cat \"$d/sleep\")\"\n"
         "case \"$1\" in\n"
         "  --query-gpu=*) cat \"$d/gpus.csv\" 2>/dev/null ;;\n"
         "  --query-compute-apps=*) cat \"$d/procs.csv\" 2>/dev/null ;;\n"
         "esac\n"
         "exit \"$(cat \"$d/exit\" 2>/dev/null || echo 0)\"\n";
  }
  ::chmod(script.c_str(), 0755);
}

char pathListSeparator() { return ':'; }

}  // namespace brisvane::testsupport
