/*
 * A console control event and a WM_CLOSE sent to a hidden window both set one flag, which
 * waitStopRequest polls while it pumps messages. Both functions must run on the same thread, since
 * a window's messages go to the thread that created it.
 */
#include "support/win.hpp"

#include <atomic>

#include "child.hpp"

namespace brisvane::testsupport {

namespace {
// Atomic because Windows calls the console handler on a thread of its own.
std::atomic<bool> stopped{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  // FALSE passes other events on to the next handler.
  if (type != CTRL_BREAK_EVENT && type != CTRL_C_EVENT) return FALSE;
  stopped = true;
  return TRUE;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_CLOSE) {
    stopped = true;
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, w, l);
}
}  // namespace

void installStopHandlers() {
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"BrisvaneTestChild";
  ::RegisterClassW(&wc);
  // A message-only window, like a tray program's hidden one.
  ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

bool waitStopRequest(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopped && std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return stopped;
}

}  // namespace brisvane::testsupport
