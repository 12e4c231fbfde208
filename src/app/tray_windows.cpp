#include "support/win.hpp"
// After windows.h.
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "app/tray_windows.hpp"
#include "support/log.hpp"

namespace brisvane::app {

namespace win = support::win;

namespace {

constexpr UINT kApplyMessage = WM_APP + 2;  // a new content waits in Impl::pending
constexpr UINT kIconId = 1;
constexpr UINT kItemBase = 100;  // menu commands: kItemBase + the TrayItem
const wchar_t* const kClassName = L"BrisvaneWorkerTray";
// The header writes the number out, as it does not include windows.h; this keeps the two equal.
static_assert(kTrayIconMessage == WM_APP + 1);

// An icon from an ICO file, at the size the tray draws.
HICON loadIcon(std::string_view ico) {
  const int size = ::GetSystemMetrics(SM_CXSMICON) > 0 ? ::GetSystemMetrics(SM_CXSMICON) : 16;
  // The picture found may have another size than asked; the call below scales it to size by size.
  auto e = icoEntry(ico, size);
  if (!e) return nullptr;
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + e->offset));
  return ::CreateIconFromResourceEx(bits, static_cast<DWORD>(e->length), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

// cap counts the closing zero, so at most cap - 1 units of the text are kept; cap must be at least
// 1.
void copyText(wchar_t* dst, std::size_t cap, const std::string& text) {
  std::wstring w = win::wide(text);
  if (w.size() >= cap) w.resize(cap - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = L'\0';
}

// The cast to short keeps the sign: on a screen left of the main one, 0xFF38 is -200, not 65336.
int pointX(WPARAM wp) { return static_cast<int>(static_cast<short>(LOWORD(wp))); }
int pointY(WPARAM wp) { return static_cast<int>(static_cast<short>(HIWORD(wp))); }

}  // namespace

struct TrayIcon::Impl {
  std::string_view onIco, offIco;
  TrayIconEvents events;
  HWND hwnd = nullptr;
  HICON icons[2] = {nullptr, nullptr};  // on, off
  UINT taskbarCreated = 0;
  std::atomic<bool> iconShown{false};
  int addTries = 0;  // on the window's thread
  static constexpr UINT_PTR kAddTimer = 1;
  static constexpr int kAddTries = 60;
  static constexpr UINT kAddPauseMs = 500;
  bool version4 = false;  // the shell took NOTIFYICON_VERSION_4
  mutable std::mutex mu;
  TrayContent content;                // under mu
  std::optional<TrayContent> pending;  // under mu
  bool running = false;                // under mu: the window exists
  bool quitAsked = false;              // under mu: quit() before the window existed

  // The shell knows the icon by its window and id together, so adding, changing and removing it
  // all start from here.
  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  TrayContent current() const {
    std::lock_guard lk(mu);
    return content;
  }

  void showIcon() {
    TrayContent c = current();
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayIconMessage;
    nid.hIcon = icons[c.icon == kTrayOn ? 0 : 1];
    copyText(nid.szTip, std::size(nid.szTip), c.tooltip);
    iconShown = ::Shell_NotifyIconW(NIM_ADD, &nid);
    if (!iconShown) {
      // The notification area may not be up yet (a start at logon, a shell still starting):
      // asked again every half second for a while, besides Explorer's TaskbarCreated.
      if (addTries++ < kAddTries) ::SetTimer(hwnd, kAddTimer, kAddPauseMs, nullptr);
      return;
    }
    // The version 4 behaviour: the point of a right click comes with it.
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  // Stores the content before anything else, because showIcon() reads it from there.
  void show(const TrayContent& c) {
    {
      std::lock_guard lk(mu);
      content = c;
    }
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
    TrayContent c = current();
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    for (UINT i = 0; i < kTrayItems; ++i) {
      if (i == kTrayItems - 1) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(menu, MF_STRING, kItemBase + i, win::wide(c.menu[i]).c_str());
    }
    ::SetMenuDefaultItem(menu, kItemBase + 0, FALSE);
    // Without this the menu does not close when the user clicks elsewhere.
    ::SetForegroundWindow(hwnd);
    UINT cmd = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (cmd) onItem(cmd - kItemBase);
  }

  // An event left empty by the owner of the TrayIcon is skipped.
  static void call(const std::function<void()>& f, const char* what) {
    if (f) support::guarded(what, f);
  }

  void onItem(UINT item) {
    if (item == 0) call(events.open, "tray");
    else if (item == kTrayItems - 1) call(events.quit, "tray");
    else if (item < kTrayItems && events.item) support::guarded("tray", [&] { events.item(static_cast<TrayItem>(item)); });
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayIconMessage) {
      // Version 4 tells a click as NIN_SELECT and the menu key or right click as
      // WM_CONTEXTMENU, after the mouse messages: only one of the two kinds counts.
      const UINT event = LOWORD(lp);
      if (event == (version4 ? NIN_SELECT : WM_LBUTTONUP) || (version4 && event == NIN_KEYSELECT)) {
        call(events.open, "tray");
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
      if (c) show(*c);
      return 0;
    }
    // Explorer restarted: the icon must be added again.
    if (taskbarCreated && msg == taskbarCreated) {
      iconShown = false;
      showIcon();
      return 0;
    }
    if (msg == WM_TIMER && wp == kAddTimer) {
      ::KillTimer(hwnd, kAddTimer);
      if (!iconShown) showIcon();
      return 0;
    }
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The session ends: the agent stops its jobs before the system ends the process.
        if (wp) call(events.sessionEnd, "tray");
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

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      // CreateWindowExW passes the Impl along; it is kept in the window so that later messages
      // find it.
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // While the window is being created, run() has not set hwnd yet, and messages take the default
    // path.
    if (!self || !self->hwnd) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }
};

TrayIcon::TrayIcon(std::string_view onIco, std::string_view offIco, TrayIconEvents events)
    : impl_(std::make_unique<Impl>()) {
  impl_->onIco = onIco;
  impl_->offIco = offIco;
  impl_->events = std::move(events);
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::run(const TrayContent& first, const std::function<void()>& started) {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    d.content = first;
    // A quit() that came first ends the call before any window is made, and counts as success.
    if (d.quitAsked) return true;
  }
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
    return false;
  }
  // Set before running becomes true, because apply() and quit() use hwnd as soon as they see
  // running.
  d.hwnd = hwnd;
  d.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  d.icons[0] = loadIcon(d.onIco);
  d.icons[1] = loadIcon(d.offIco);
  d.showIcon();
  bool quitNow = false;
  {
    std::lock_guard lk(d.mu);
    d.running = true;
    // A quit() that came after the first test but before running was set has posted nothing; its
    // close is posted below, once started() has been called.
    quitNow = d.quitAsked;
  }
  if (started) started();
  if (quitNow) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);

  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  {
    std::lock_guard lk(d.mu);
    // From here apply() only stores the content and quit() only sets its mark.
    d.running = false;
  }
  if (d.iconShown) {
    NOTIFYICONDATAW nid = d.iconData();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    d.iconShown = false;
  }
  for (auto& icon : d.icons) {
    if (icon) ::DestroyIcon(icon);
    icon = nullptr;
  }
  // Cleared last, since iconData() needs it to name the icon being removed.
  d.hwnd = nullptr;
  return true;
}

void TrayIcon::apply(const TrayContent& c) {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.running) {
    d.content = c;
    return;
  }
  // Replaces a content not shown yet: the tray needs the newest, not each step.
  d.pending = c;
  ::PostMessageW(d.hwnd, kApplyMessage, 0, 0);
}

// Posts instead of destroying, because a window can be destroyed only by the thread that made it.
// quitAsked stays set, so a later run() returns at once.
void TrayIcon::quit() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  d.quitAsked = true;
  if (d.running) ::PostMessageW(d.hwnd, WM_CLOSE, 0, 0);
}

bool TrayIcon::shown() const { return impl_->iconShown; }
TrayContent TrayIcon::content() const { return impl_->current(); }
void* TrayIcon::window() const {
  // hwnd is read only while running is true under mu, so never while run() sets or clears it.
  std::lock_guard lk(impl_->mu);
  return impl_->running ? impl_->hwnd : nullptr;
}

}  // namespace brisvane::app
