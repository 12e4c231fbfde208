#include "support/process.hpp"

#include <algorithm>

#include "support/files.hpp"
#include "support/spawn_windows.hpp"
#include "support/win.hpp"

namespace brisvane::support {

namespace {
bool isFile(const std::filesystem::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

namespace win {

Result<Started> startWithStdHandles(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                    HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul;
  if (!in || !out || !err) {
    nul.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return fail("NUL: " + errorText(::GetLastError()));
    if (!in) in = nul.h;
    if (!out) out = nul.h;
    if (!err) err = nul.h;
  }
  // Only the three standard handles are inherited (each once in the list).
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err})
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return fail("process attributes: " + errorText(::GetLastError()));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring cmd;
  appendArg(cmd, program.native());
  for (const auto& a : args) appendArg(cmd, a);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD startErr = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(errorText(startErr));
  Handle thread(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

}  // namespace win

Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("chemin du programme introuvable");
    // A result equal to the buffer size means the path was cut, so the buffer doubles from 260
    // characters and the call is repeated. The last size tried is 33280, the first to reach 32768.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return fail("chemin du programme introuvable");
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> findInPath(std::string_view name) {
  // Separators and a drive colon make the name a path, which is not looked up.
  if (name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  auto path = getEnv("PATH");
  if (!path) return std::nullopt;
  // A name without an extension is a program: name.exe.
  std::string file(name);
  // "nvidia-smi" becomes "nvidia-smi.exe", while "tool.bat" stays as it is.
  if (file.find('.') == std::string::npos) file += ".exe";
  std::string_view rest = *path;
  while (true) {
    auto semi = rest.find(';');
    std::string_view dir = rest.substr(0, semi);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Empty entries are skipped here and do not stand for the current directory.
    if (!dir.empty()) {
      auto cand = win::path(dir) / win::path(file);
      if (isFile(cand)) return cand;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

Result<std::string> runProgram(const Token& tok, const std::filesystem::path& program,
                               const std::vector<std::string>& args, std::size_t maxOut) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  const std::string name = win::utf8(program.filename());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return fail(format("pipe: %s", win::errorText(::GetLastError()).c_str()));
  win::Handle outR(r), outW(w);
  ::SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return fail(format("NUL: %s", win::errorText(::GetLastError()).c_str()));
  win::Handle cancelEv(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelEv.valid()) return fail(format("event: %s", win::errorText(::GetLastError()).c_str()));

  // No console window for console programs (nvidia-smi) started from the desktop program.
  std::vector<std::wstring> wideArgs;
  for (const auto& a : args) wideArgs.push_back(win::wide(a));
  auto started = win::startWithStdHandles(program, wideArgs, nul.h, outW.h, nul.h, CREATE_NO_WINDOW);
  outW.reset();
  nul.reset();
  if (!started) return fail(format("start %s: %s", win::utf8(program).c_str(), started.error().msg.c_str()));
  win::Handle proc = std::move(started->process);

  auto reg = tok.onCancel([ev = cancelEv.h] { ::SetEvent(ev); });

  // Reads what the pipe holds without blocking: the program's children may keep its end
  // open after the program itself has ended.
  std::string out;
  bool tooMuch = false;
  auto drain = [&]() -> bool {  // false once the pipe is closed
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(outR.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
      if (avail == 0) return true;
      char buf[65536];
      DWORD n = 0;
      if (!::ReadFile(outR.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
      if (out.size() + n > maxOut) {
        tooMuch = true;
        return true;
      }
      out.append(buf, n);
    }
  };
  bool cancelled = false;
  for (;;) {
    bool open = drain();
    if (tooMuch) break;
    HANDLE waits[2] = {proc.h, cancelEv.h};
    DWORD rc = ::WaitForMultipleObjects(2, waits, FALSE, open ? 10 : INFINITE);
    if (rc == WAIT_OBJECT_0) {
      drain();
      break;
    }
    if (rc == WAIT_OBJECT_0 + 1) {
      cancelled = true;
      break;
    }
    if (rc == WAIT_FAILED) break;
  }
  reg.reset();
  if (cancelled || tooMuch) ::TerminateProcess(proc.h, 1);
  ::WaitForSingleObject(proc.h, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(proc.h, &code);
  if (cancelled) return std::unexpected(tok.err());
  if (tooMuch) return fail(format("%s: sortie trop longue", name.c_str()));
  if (code != 0) return fail(format("exit status %lu", static_cast<unsigned long>(code)));
  return out;
}

}  // namespace brisvane::support
