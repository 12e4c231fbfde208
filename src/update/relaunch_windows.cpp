#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "support/win.hpp"
#include "update/relaunch.hpp"
#include "update/relaunch_os.hpp"

#include <tlhelp32.h>  // after <windows.h>

namespace brisvane::update {

namespace fs = std::filesystem;
using support::fail;
using support::format;
namespace win = support::win;

namespace {

// The marker that the new process wrote: a plain file (not a folder, not a link). The
// temporary folder is the user's own (%LOCALAPPDATA%\Temp), so nobody else can plant one.
bool markerPresent(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// The variable's name in an environment entry "NAME=value" (entries such as "=C:=C:\x" keep
// their leading "=" in the name).
std::wstring_view envName(std::wstring_view entry) {
  auto eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment without the handshake variables, plus extra, as the block that
// CreateProcessW takes: sorted by name without regard to case, each entry ended by a NUL and
// the block by one more.
std::wstring environmentBlock(const std::vector<std::wstring>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      auto name = envName(entry);
      if (sameName(name, win::wide(kEnvFrom)) || sameName(name, win::wide(kEnvMarker))) continue;
      entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(env);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    auto na = envName(a), nb = envName(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable copy of one of this process's standard handles, or none.
win::Handle inheritableStd(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return {};
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return win::Handle(dup);
}

}  // namespace

Result<fs::path> Executable() {
  auto p = support::executablePath();
  if (!p) return fail("exécutable introuvable : " + p.error().msg, "io");
  return *p;
}

Result<> CanReplace(const fs::path& executable, bool selfUpdate) {
  if (!selfUpdate)
    return fail(
        "mise à jour impossible ici : ce programme est mis à jour par l'outil qui l'a installé ; "
        "mettez-le à jour avec celui-ci",
        "managed");
  // Windows tells whether a folder is writable only by trying: a file that vanishes on close.
  fs::path dir = executable.parent_path();
  if (dir.empty()) dir = ".";
  fs::path probe = dir / (L".brisvane-write-" + std::to_wstring(::GetCurrentProcessId()));
  win::Handle f(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!f.valid() && ::GetLastError() != ERROR_FILE_EXISTS)
    return fail(format("mise à jour impossible ici : le dossier %s n'est pas modifiable ; installez la nouvelle "
                       "version avec son installateur",
                       support::pathText(dir).c_str()),
                "managed");
  return {};
}

Result<bool> Relaunch(const fs::path& executable, const std::vector<std::string>& arguments,
                      const fs::path& markerDir, std::chrono::milliseconds wait) {
  const DWORD self = ::GetCurrentProcessId();
  const fs::path marker = markerPath(markerDir, static_cast<int>(self));
  (void)support::removeFile(marker);

  std::wstring cmd;
  win::appendArg(cmd, executable.native());
  for (const auto& a : arguments) win::appendArg(cmd, win::wide(a));
  std::wstring env = environmentBlock({win::wide(std::string(kEnvFrom) + "=" + std::to_string(self)),
                                       win::wide(std::string(kEnvMarker) + "=") + marker.native()});

  // The same standard output and error when this process has them (a desktop program has
  // none), and no other handle: an inherited instance lock or pipe would outlive us.
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  win::Handle out = inheritableStd(STD_OUTPUT_HANDLE), err = inheritableStd(STD_ERROR_HANDLE);
  if (nul.valid()) ::SetHandleInformation(nul.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::vector<HANDLE> inherited;
  for (const auto* h : {&nul, &out, &err})
    if (h->valid()) inherited.push_back(h->h);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<unsigned char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  if (!inherited.empty()) {
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    attrBuf.resize(attrSize);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
      return fail(format("démarrage de %s : %s", support::pathText(executable).c_str(),
                         win::errorText(::GetLastError()).c_str()),
                  "start");
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.valid() ? nul.h : nullptr;
    si.StartupInfo.hStdOutput = out.valid() ? out.h : nul.h;
    si.StartupInfo.hStdError = err.valid() ? err.h : nul.h;
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(executable.c_str(), cmd.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                             env.data(), nullptr, &si.StartupInfo, &pi);
  DWORD startErr = ::GetLastError();
  if (attrs) ::DeleteProcThreadAttributeList(attrs);
  if (!ok)
    return fail(format("démarrage de %s : %s", support::pathText(executable).c_str(), win::errorText(startErr).c_str()),
                "start");
  win::Handle proc(pi.hProcess), thread(pi.hThread);

  // The process handle says when the new process ends: no reaping task is needed here.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool ended = false;
  for (;;) {
    if (markerPresent(marker)) {
      (void)support::removeFile(marker);
      return true;
    }
    if (ended) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Looks again after the poll interval, or at once when the new process ends.
    DWORD ms = static_cast<DWORD>(std::min(left, std::chrono::milliseconds(kMarkerPoll)).count());
    if (::WaitForSingleObject(proc.h, ms) == WAIT_OBJECT_0) ended = true;
  }
  if (!ended) {
    ::TerminateProcess(proc.h, 1);
    ::WaitForSingleObject(proc.h, 5000);
  }
  (void)support::removeFile(marker);
  return fail(std::string(kNotStarted), "notstarted");
}

bool waitExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  // Only the right to wait for it; no such process (or one already gone) ends the wait.
  win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return true;
  auto ms = std::clamp<long long>(limit.count(), 0, static_cast<long long>(INFINITE) - 1);
  return ::WaitForSingleObject(h.h, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

namespace os {

// The user's own temporary folder (%LOCALAPPDATA%\Temp): only the user may write there.
fs::path markerDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec && !tmp.empty()) return tmp;
  if (auto local = support::getEnv("LOCALAPPDATA"); local && !local->empty())
    return support::utf8Path(*local) / "Temp";
  return {};
}

// Renames replace on every system (support::moveFile): a keep name that could not be
// deleted first is replaced by the rename itself.
Result<> swapIn(const fs::path& target, const fs::path& fresh, const fs::path& keep) {
  if (auto r = support::moveFile(target, keep); !r) return r;
  if (auto r = support::moveFile(fresh, target); !r) {
    (void)support::moveFile(keep, target);
    return r;
  }
  return {};
}

int parentPid() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snap.h, &entry); more; more = ::Process32NextW(snap.h, &entry))
    if (entry.th32ProcessID == self) return static_cast<int>(entry.th32ParentProcessID);
  return 0;
}

void unsetEnv(const char* name) {
  std::wstring w = win::wide(name);
  ::SetEnvironmentVariableW(w.c_str(), nullptr);
  // The C runtime keeps its own copy, read by getenv(): "NAME=" removes it there.
  ::_wputenv((w + L"=").c_str());
}

// No modes on Windows: the user's temporary folder admits only the user.
void writeMarker(const fs::path& marker) {
  win::Handle f(::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return;
  DWORD n = 0;
  (void)::WriteFile(f.h, "ok", 2, &n, nullptr);
}

}  // namespace os

}  // namespace brisvane::update
