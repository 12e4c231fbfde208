#include "support/win.hpp"

#include <stdlib.h>

#include <random>
#include <stdexcept>

#include "support/files.hpp"
#include "testsupport/system.hpp"

// The fake's program, built beside the library (src/testsupport/CMakeLists.txt).
#ifndef BRISVANE_FAKE_NVIDIA_SMI
#define BRISVANE_FAKE_NVIDIA_SMI ""
#endif

namespace brisvane::testsupport {

std::filesystem::path makeTempFolder(std::string_view prefix) {
  const auto base = std::filesystem::temp_directory_path();
  std::random_device rd;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name.push_back(kDigits[rd() % 36]);
    auto dir = base / support::utf8Path(name);
    // Fails when the name is taken: another one is tried.
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no temporary folder under " + support::pathText(base));
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wname = support::win::wide(name);
  const std::wstring wvalue = value ? support::win::wide(*value) : std::wstring();
  ::SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
  // The C runtime keeps a copy of its own (getenv); "NAME=" removes the variable there.
  std::wstring entry = wname + L"=" + wvalue;
  ::_wputenv(entry.c_str());
}

void installFakeNvidiaSmi(const std::filesystem::path& dir) {
  if (std::string_view(BRISVANE_FAKE_NVIDIA_SMI).empty())
    throw std::runtime_error("fake nvidia-smi: built without brisvane-fake-nvidia-smi.exe");
  std::error_code ec;
  std::filesystem::copy_file(support::utf8Path(BRISVANE_FAKE_NVIDIA_SMI), dir / "nvidia-smi.exe", ec);
  if (ec) throw std::runtime_error("fake nvidia-smi: " + ec.message());
}

char pathListSeparator() { return ';'; }

}  // namespace brisvane::testsupport
