#include "support/win.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "support/files.hpp"
#include "testsupport/process.hpp"

namespace brisvane::testsupport {

namespace win = support::win;

struct ChildProcess::Os {
  win::Handle process;
  win::Handle errRead;
  bool sharesConsole = false;  // started on this process's console
};

namespace {

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment with env's variables added or replaced (names ignore case, as
// Windows' own do), as a CreateProcessW block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) vars.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) {
    const std::wstring name = win::wide(k);
    std::erase_if(vars, [&](const std::wstring& s) {
      // "=C:=C:\dir" entries hold the drives' folders: the name starts after the first '='.
      auto eq = s.find(L'=', 1);
      return eq != std::wstring::npos && sameName(std::wstring_view(s).substr(0, eq), name);
    });
    vars.push_back(name + L"=" + win::wide(v));
  }
  std::wstring out;
  for (const auto& s : vars) {
    out += s;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

bool hasConsole() {
  DWORD pids[2];
  return ::GetConsoleProcessList(pids, 2) > 0;
}

// The console functions act on the process's one console: one stop request at a time.
std::mutex consoleMu;

// Ctrl+Break to the child's process group on the child's own console: attached to it for
// the call. Only when this process has no console of its own to lose; its standard handles
// are kept.
bool breakOnChildConsole(DWORD pid) {
  std::lock_guard lk(consoleMu);
  if (hasConsole()) return false;
  HANDLE kept[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                    ::GetStdHandle(STD_ERROR_HANDLE)};
  if (!::AttachConsole(pid)) return false;
  BOOL ok = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
  ::FreeConsole();
  ::SetStdHandle(STD_INPUT_HANDLE, kept[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, kept[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, kept[2]);
  return ok;
}

struct CloseWindows {
  DWORD pid;
  bool posted = false;
};

BOOL CALLBACK closeWindow(HWND hwnd, LPARAM param) {
  auto* c = reinterpret_cast<CloseWindows*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (owner == c->pid && ::PostMessageW(hwnd, WM_CLOSE, 0, 0)) c->posted = true;
  return TRUE;
}

// WM_CLOSE to the top-level windows of pid, hidden ones included (what taskkill without /F
// sends): a desktop program's tray window answers it.
bool closeWindows(DWORD pid) {
  CloseWindows c{pid};
  ::EnumWindows(closeWindow, reinterpret_cast<LPARAM>(&c));
  // Message-only windows are not top-level windows of the desktop.
  for (HWND w = nullptr; (w = ::FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr)) != nullptr;)
    closeWindow(w, reinterpret_cast<LPARAM>(&c));
  return c.posted;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : os_(std::make_unique<Os>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::runtime_error("pipe: " + win::errorText(::GetLastError()));
  os_->errRead.reset(r);
  win::Handle errWrite(w);
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  // stdout goes where this process's goes, through an inheritable copy.
  win::Handle out;
  HANDLE own = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (own && own != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      out.reset(dup);
  }

  // Only these handles are inherited, whatever else this process has open.
  std::vector<HANDLE> inherited{errWrite.h};
  if (nul.valid()) inherited.push_back(nul.h);
  if (out.valid()) inherited.push_back(out.h);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    throw std::runtime_error("process attributes: " + win::errorText(::GetLastError()));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.valid() ? nul.h : nullptr;
  si.StartupInfo.hStdOutput = out.valid() ? out.h : si.StartupInfo.hStdInput;
  si.StartupInfo.hStdError = errWrite.h;
  si.lpAttributeList = attrs;

  const std::filesystem::path program = support::utf8Path(path);
  std::wstring cmd;
  win::appendArg(cmd, program.native());
  for (const auto& a : args) win::appendArg(cmd, win::wide(a));
  std::wstring block = environmentBlock(env);
  // A console program shares this process's console when it has one, so that Ctrl+Break
  // reaches it; otherwise it gets a console of its own without a window. Its own process
  // group either way: the break goes to it alone.
  os_->sharesConsole = hasConsole();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  if (!os_->sharesConsole) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                             &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) throw std::runtime_error("start " + path + ": " + win::errorText(err));
  ::CloseHandle(pi.hThread);
  os_->process.reset(pi.hProcess);
  pid_ = static_cast<int>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && os_->process.valid()) {
    ::TerminateProcess(os_->process.h, 137);
    ::WaitForSingleObject(os_->process.h, INFINITE);
  }
}

bool ChildProcess::readSome(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(os_->errRead.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail > 0) {
      char buf[4096];
      DWORD n = 0;
      if (!::ReadFile(os_->errRead.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
      out_.append(buf, n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return true;
    ::Sleep(5);
  }
}

bool ChildProcess::requestStop() {
  if (pid_ <= 0) return false;
  const auto pid = static_cast<DWORD>(pid_);
  if (os_->sharesConsole) {
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) return true;
  } else if (breakOnChildConsole(pid)) {
    return true;
  }
  return closeWindows(pid);
}

void ChildProcess::kill() {
  if (pid_ > 0) ::TerminateProcess(os_->process.h, 137);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(os_->process.h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(os_->process.h, &code);
  pid_ = -1;
  // What is left of the output, without waiting: a process it started may still hold the
  // other end.
  while (true) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(os_->errRead.h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
    char buf[4096];
    DWORD n = 0;
    if (!::ReadFile(os_->errRead.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) break;
    out_.append(buf, n);
  }
  return static_cast<int>(code);
}

}  // namespace brisvane::testsupport
