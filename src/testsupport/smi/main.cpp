// The fake nvidia-smi of FakeNvidiaSmi on Windows, copied into its folder as nvidia-smi.exe:
// what the POSIX fake's script does, from the files beside the program. Its output is in
// text mode, with "\r\n" line ends like the real program's on Windows.
#include "support/win.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace win = brisvane::support::win;

namespace {

std::filesystem::path folder() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf).parent_path();
}

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = folder();
  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + std::string(argv[i]);
  {
    std::ofstream calls(dir / "calls", std::ios::app | std::ios::binary);
    calls << call << "\n";
  }
  if (auto s = slurp(dir / "sleep")) ::Sleep(static_cast<DWORD>(std::stoi(*s)) * 1000);
  const std::string first = argc > 1 ? argv[1] : "";
  std::optional<std::string> answer;
  if (first.starts_with("--query-gpu=")) answer = slurp(dir / "gpus.csv");
  else if (first.starts_with("--query-compute-apps=")) answer = slurp(dir / "procs.csv");
  if (answer) {
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    std::fflush(stdout);
  }
  auto code = slurp(dir / "exit");
  return code ? std::stoi(*code) : 0;
}
