#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/instance.hpp"
#include "support/log.hpp"
#include "support/win.hpp"

namespace brisvane::app {

namespace win = support::win;

namespace {

// The folder in one spelling: full, without a final separator, in lower case (Windows
// names are case-blind), so that every way of writing it names the same instance.
std::string folderKey(const std::filesystem::path& dir) {
  std::wstring full(32768, L'\0');
  DWORD n = ::GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) full = dir.native();
  else full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return win::utf8(full);
}

// One instance of the pipe, for this user's processes on this machine only (the default
// access list lets only the owner, the administrators and the system write to it).
HANDLE makePipe(const std::wstring& name) {
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64, 0,
                            nullptr);
}

// Opens the running instance's pipe as a client. While the listener serves another client
// the pipe is busy; between two clients it closes its instance and makes the next, and for
// that moment the name is missing: both are waited out for patience (a second start gives
// it two seconds, as the mutex says a listener is there), or its "show" would be lost.
win::Handle connectPipe(const std::wstring& name, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    win::Handle h(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.valid()) return h;
    const DWORD err = ::GetLastError();
    if (std::chrono::steady_clock::now() >= until) return {};
    if (err == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<long long>(patience.count(), 200)));
    else if (err == ERROR_FILE_NOT_FOUND) ::Sleep(5);
    else return {};
  }
}

}  // namespace

struct Instance::Impl {
  win::Handle mutex;
  std::wstring pipeName;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
};

Instance::Instance() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Instance> Instance::Acquire(const std::filesystem::path& dir, std::function<void()> onShow) {
  const std::wstring name = win::wide(instanceName(folderKey(dir)));
  const std::wstring pipeName = L"\\\\.\\pipe\\" + name;
  // The mutex's existence is the lock: it lasts while a process holds a handle on it, and
  // goes with the process however it ends.
  win::Handle mutex(::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str()));
  if (mutex.valid() && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another worker runs on this folder: let it come to the front, and ask it to show itself.
    ::AllowSetForegroundWindow(ASFW_ANY);
    if (auto p = connectPipe(pipeName, std::chrono::seconds(2)); p.valid()) {
      DWORD n = 0;
      (void)::WriteFile(p.h, "show\n", 5, &n, nullptr);
    }
    return nullptr;
  }
  std::unique_ptr<Instance> inst(new Instance());
  Impl& d = *inst->impl_;
  d.mutex = std::move(mutex);  // invalid when it could not be made: run without the guard
  d.pipeName = pipeName;
  // The first instance of the pipe exists before Acquire returns, so that a start right
  // after this one finds it.
  HANDLE first = makePipe(pipeName);
  if (first == INVALID_HANDLE_VALUE) {
    support::logf("instance : %s", win::errorText(::GetLastError()).c_str());
    d.ended = true;
    return inst;
  }
  d.listener = std::thread([&d, first, onShow = std::move(onShow)] {
    HANDLE pipe = first;
    while (pipe != INVALID_HANDLE_VALUE) {
      // A client may have come before this call (ERROR_PIPE_CONNECTED), or even written and
      // gone (ERROR_NO_DATA): what it wrote is there to read all the same.
      BOOL ok = ::ConnectNamedPipe(pipe, nullptr);
      if (!ok) {
        const DWORD err = ::GetLastError();
        ok = err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA;
      }
      if (d.stopping) {
        ::CloseHandle(pipe);
        break;
      }
      char buf[16] = {};
      DWORD n = 0;
      if (ok && ::ReadFile(pipe, buf, sizeof buf - 1, &n, nullptr) && n >= 4 && std::strncmp(buf, "show", 4) == 0 &&
          onShow)
        support::guarded("show", onShow);
      ::DisconnectNamedPipe(pipe);
      ::CloseHandle(pipe);
      pipe = makePipe(d.pipeName);
    }
    d.ended = true;
  });
  return inst;
}

Instance::~Instance() {
  Impl& d = *impl_;
  if (d.listener.joinable()) {
    d.stopping = true;
    // The listener waits for a client: one comes to wake it (again, should it be between
    // two instances of the pipe when the first one knocks).
    while (!d.ended) {
      // Briefly: the listener may have ended since the loop's test, and its pipe with it.
      win::Handle wake = connectPipe(d.pipeName, std::chrono::milliseconds(20));
      if (!wake.valid()) ::Sleep(10);
      else ::Sleep(1);
    }
    d.listener.join();
  }
}

}  // namespace brisvane::app
