// A stand-in for Edge or Chrome in the tests of the page's window, copied as msedge.exe or
// chrome.exe where the worker looks for them: notes its process id and its whole command
// line (a line "PID<TAB>COMMAND LINE" in the file "calls" beside it, UTF-8), then stays
// until a file "stop" appears beside it, which it removes before it ends. It has no window.
#include "support/win.hpp"

#include <fstream>
#include <string>

namespace win = brisvane::support::win;

int main() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  const std::filesystem::path dir = std::filesystem::path(buf).parent_path();
  {
    std::ofstream calls(dir / "calls", std::ios::app | std::ios::binary);
    calls << ::GetCurrentProcessId() << "\t" << win::utf8(::GetCommandLineW()) << "\n";
  }
  const std::filesystem::path stop = dir / "stop";
  while (::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
  ::DeleteFileW(stop.c_str());
  return 0;
}
