#include "support/win.hpp"
// After windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/platform.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace brisvane::app {

namespace win = support::win;

namespace {

// ShellExecuteW on a thread of its own: the browser may take its time, and the shell wants
// COM on the calling thread.
void shellOpen(std::wstring target) {
  std::thread([target = std::move(target)] {
    support::guarded("navigateur", [&] {
      HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL));
      if (rc <= 32) support::logf("navigateur : %s", win::errorText(::GetLastError()).c_str());
      if (SUCCEEDED(co)) ::CoUninitialize();
    });
  }).detach();
}

// The stop requests: the console's events and requestStop() set the event waitStop() waits on.
HANDLE stopEvent = nullptr;
std::atomic<const char*> stopName{"quit"};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: stopName = "Ctrl+C"; break;
    case CTRL_BREAK_EVENT: stopName = "Ctrl+Break"; break;
    case CTRL_CLOSE_EVENT: stopName = "console fermée"; break;
    case CTRL_LOGOFF_EVENT: stopName = "fin de session"; break;
    case CTRL_SHUTDOWN_EVENT: stopName = "arrêt du système"; break;
    default: return FALSE;
  }
  if (stopEvent) ::SetEvent(stopEvent);
  // After a close, logoff or shutdown event the system ends the process once this returns:
  // a few seconds for the agent to stop its jobs.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
  return TRUE;
}

// At most one Interrupts at a time (one terminal command).
HANDLE interruptEvent = nullptr;

BOOL WINAPI onInterrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (interruptEvent) ::SetEvent(interruptEvent);
  return TRUE;
}

}  // namespace

void openURL(const std::string& url) { shellOpen(win::wide(url)); }
void openFile(const std::filesystem::path& file) { shellOpen(file.native()); }

support::Result<> installStop() {
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) return support::fail("event : " + win::errorText(::GetLastError()));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return {};
}

std::string waitStop() {
  if (stopEvent) ::WaitForSingleObject(stopEvent, INFINITE);
  return stopName.load();
}

void requestStop() {
  stopName = "quit";
  if (stopEvent) ::SetEvent(stopEvent);
}

struct Interrupts::State {
  win::Handle event;
};

Interrupts::Interrupts() : state_(std::make_unique<State>()) {
  state_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  interruptEvent = state_->event.h;
  ::SetConsoleCtrlHandler(onInterrupt, TRUE);
}

Interrupts::~Interrupts() {
  ::SetConsoleCtrlHandler(onInterrupt, FALSE);
  interruptEvent = nullptr;
}

bool Interrupts::wait(std::chrono::milliseconds limit) {
  if (!state_->event.valid()) {
    ::Sleep(static_cast<DWORD>(limit.count()));
    return false;
  }
  return ::WaitForSingleObject(state_->event.h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void attachConsole() {
  // Output already redirected (a file, a pipe) stays where it goes.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace brisvane::app
