// The desktop mode on Windows: the tray icon on Shell_NotifyIcon, and the window, which is
// the page in the user's default browser (reached through the owner-only opener file, so
// that the bridge's secret is on no command line).
#include "support/win.hpp"
// After windows.h.
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "app/desktop.hpp"
#include "app/launch.hpp"
#include "app/page.hpp"
#include "app/platform.hpp"
#include "support/log.hpp"

namespace brisvane::app {

namespace win = support::win;

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;   // the icon's mouse events
constexpr UINT kApplyMessage = WM_APP + 2;  // a new content waits in Impl::pending
constexpr UINT kShowMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT kItemBase = 100;  // menu commands: kItemBase + 0, 1, 2
const wchar_t* const kClassName = L"BrisvaneWorkerTray";

// An icon from the embedded ICO file, at the size the tray draws.
HICON loadIcon(const char* name) {
  std::string_view ico = embeddedIcon(name);
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  auto e = icoEntry(ico, size > 0 ? size : 16);
  if (!e) return nullptr;
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + e->offset));
  return ::CreateIconFromResourceEx(bits, static_cast<DWORD>(e->length), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

void copyText(wchar_t* dst, std::size_t cap, const std::string& text) {
  std::wstring w = win::wide(text);
  if (w.size() >= cap) w.resize(cap - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = L'\0';
}

}  // namespace

struct Desktop::Impl {
  App* app = nullptr;
  DesktopOptions opts;
  HWND hwnd = nullptr;
  HICON icons[2] = {nullptr, nullptr};  // on, off
  UINT taskbarCreated = 0;
  bool iconShown = false;
  bool version4 = false;  // the shell took NOTIFYICON_VERSION_4
  TrayContent content = initialTray();
  std::mutex mu;
  std::optional<TrayContent> pending;
  bool started = false;       // under mu: run() has made the window
  bool quitAsked = false;     // under mu: quit() before the window existed
  bool showAsked = false;     // under mu: show() before the window existed

  // Opens the page in the browser (again): the "window" of this system.
  void present() {
    if (opts.url.empty()) return;
    openPage(opts.dataDir, opts.url);
  }

  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  void showIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icons[content.icon == kTrayOn ? 0 : 1];
    copyText(nid.szTip, std::size(nid.szTip), content.tooltip);
    iconShown = ::Shell_NotifyIconW(NIM_ADD, &nid);
    if (!iconShown) return;
    // The version 4 behaviour: the point of a right click comes with it.
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  void apply(const TrayContent& c) {
    content = c;
    if (!iconShown) {
      showIcon();
      return;
    }
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.hIcon = icons[c.icon == kTrayOn ? 0 : 1];
    copyText(nid.szTip, std::size(nid.szTip), c.tooltip);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void popupMenu(POINT at) {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    ::AppendMenuW(menu, MF_STRING, kItemBase + 0, win::wide(content.menu[0]).c_str());
    ::AppendMenuW(menu, MF_STRING, kItemBase + 1, win::wide(content.menu[1]).c_str());
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kItemBase + 2, win::wide(content.menu[2]).c_str());
    ::SetMenuDefaultItem(menu, kItemBase + 0, FALSE);
    // Without this the menu does not close when the user clicks elsewhere.
    ::SetForegroundWindow(hwnd);
    UINT cmd = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (cmd) onItem(cmd - kItemBase);
  }

  void onItem(UINT item) {
    if (item == 0) {
      app->Show();
    } else if (item == 1) {
      bool paused = app->agent().view().config.paused;
      if (auto r = app->SetPaused(!paused); !r) support::logf("tray: %s", r.error().msg.c_str());
    } else if (item == 2) {
      app->Quit();
    }
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayMessage) {
      // Version 4 tells a click as NIN_SELECT and the menu key or right click as
      // WM_CONTEXTMENU, after the mouse messages: only one of the two kinds counts.
      const UINT event = version4 ? LOWORD(lp) : static_cast<UINT>(lp);
      if (event == (version4 ? NIN_SELECT : WM_LBUTTONUP) || (version4 && event == NIN_KEYSELECT)) {
        app->Show();
      } else if (event == (version4 ? WM_CONTEXTMENU : WM_RBUTTONUP)) {
        POINT at{pointX(wp), pointY(wp)};
        if (!version4) ::GetCursorPos(&at);
        popupMenu(at);
      }
      return 0;
    }
    if (msg == kApplyMessage) {
      std::optional<TrayContent> c;
      {
        std::lock_guard lk(mu);
        c.swap(pending);
      }
      if (c) apply(*c);
      return 0;
    }
    if (msg == kShowMessage) {
      present();
      return 0;
    }
    // Explorer restarted: the icon must be added again.
    if (taskbarCreated && msg == taskbarCreated) {
      iconShown = false;
      showIcon();
      return 0;
    }
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The session ends: the agent stops its jobs before the system ends the process.
        if (wp) requestStop();
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  static int pointX(WPARAM wp) { return static_cast<int>(static_cast<short>(LOWORD(wp))); }
  static int pointY(WPARAM wp) { return static_cast<int>(static_cast<short>(HIWORD(wp))); }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }
};

bool desktopBuild() { return true; }

int runWindow(int&, char**&) {
  support::logLine("fenêtre : sous Windows la page s'ouvre dans le navigateur");
  return 1;
}

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::Open(int&, char**&) { return std::unique_ptr<Desktop>(new Desktop()); }

void Desktop::run(App& app, Tray& tray, const DesktopOptions& opts) {
  Impl& d = *impl_;
  d.app = &app;
  d.opts = opts;
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Impl::proc;
  wc.hInstance = inst;
  wc.lpszClassName = kClassName;
  ::RegisterClassExW(&wc);
  // A hidden top-level window, not a message-only one: only top-level windows hear of the
  // session's end and of Explorer's restart (TaskbarCreated).
  HWND hwnd = ::CreateWindowExW(0, kClassName, L"Brisvane Worker", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                                &d);
  if (!hwnd) {
    support::logf("tray : %s", win::errorText(::GetLastError()).c_str());
    return;
  }
  d.hwnd = hwnd;
  d.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  d.icons[0] = loadIcon(kTrayOnIco);
  d.icons[1] = loadIcon(kTrayOffIco);
  d.showIcon();
  bool quitNow = false, showNow = !opts.silent;
  {
    std::lock_guard lk(d.mu);
    d.started = true;
    quitNow = d.quitAsked;
    showNow = showNow || d.showAsked;
  }
  // From now on each change reaches the tray on this thread.
  tray.attach([&d](const TrayContent& c) {
    {
      std::lock_guard lk(d.mu);
      d.pending = c;
    }
    ::PostMessageW(d.hwnd, kApplyMessage, 0, 0);
  });
  if (quitNow) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  else if (showNow) d.present();

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  tray.attach(nullptr);
  if (d.iconShown) {
    NOTIFYICONDATAW nid = d.iconData();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    d.iconShown = false;
  }
  for (auto& icon : d.icons) {
    if (icon) ::DestroyIcon(icon);
    icon = nullptr;
  }
  {
    std::lock_guard lk(d.mu);
    d.started = false;
  }
  d.hwnd = nullptr;
}

void Desktop::show() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.started) {
    d.showAsked = true;
    return;
  }
  ::PostMessageW(d.hwnd, kShowMessage, 0, 0);
}

void Desktop::quit() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.started) {
    d.quitAsked = true;
    return;
  }
  ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
}

}  // namespace brisvane::app
