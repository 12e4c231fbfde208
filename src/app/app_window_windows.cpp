#include "app/app_window_windows.hpp"

#include <cstdio>

#include "app/launch.hpp"
#include "app/platform.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/spawn_windows.hpp"

namespace brisvane::app {

namespace fs = std::filesystem;
namespace win = support::win;

namespace {

bool isRegularFile(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The window's browser profile: a folder of the data folder, so that the window is a
// browser process of its own (which lives as long as the window) and the page keeps what
// it stores from one run to the next.
constexpr const wchar_t* kProfileFolder = L"window";

struct Found {
  DWORD pid;
  HWND hwnd = nullptr;
};

BOOL CALLBACK findTopWindow(HWND hwnd, LPARAM param) {
  auto* f = reinterpret_cast<Found*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (owner != f->pid || !::IsWindowVisible(hwnd) || ::GetWindow(hwnd, GW_OWNER)) return TRUE;
  f->hwnd = hwnd;
  return FALSE;
}

// The visible top-level window of pid, if it has one.
HWND topWindowOf(DWORD pid) {
  Found f{pid};
  ::EnumWindows(findTopWindow, reinterpret_cast<LPARAM>(&f));
  return f.hwnd;
}

}  // namespace

std::vector<fs::path> appBrowserPlaces() {
  std::vector<fs::path> roots;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
    if (auto v = support::getEnv(var); v && !v->empty()) roots.push_back(win::path(*v));
  std::vector<fs::path> out;
  for (const auto& r : roots) out.push_back(r / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe");
  // Chrome's usual order: the machine's 64-bit install first.
  std::vector<fs::path> chromeRoots;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"})
    if (auto v = support::getEnv(var); v && !v->empty()) chromeRoots.push_back(win::path(*v));
  for (const auto& r : chromeRoots) out.push_back(r / L"Google" / L"Chrome" / L"Application" / L"chrome.exe");
  return out;
}

std::optional<fs::path> findAppBrowser(const std::vector<fs::path>& places) {
  for (const auto& p : places)
    if (isRegularFile(p)) return p;
  return std::nullopt;
}

std::string fileURL(const fs::path& file) {
  std::string text = win::utf8(file);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string out = text.starts_with("//") ? "file:" : "file:///";
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

AppWindow::AppWindow(std::function<std::vector<fs::path>()> places) : places_(std::move(places)) {}

void AppWindow::show(const fs::path& dir, const std::string& url) {
  std::lock_guard lk(mu_);
  if (process_.valid()) {
    if (::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT) {
      // The window is open: forward, and nothing else (a stand-in without a window included).
      if (HWND w = topWindowOf(pid_)) {
        if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
        ::SetForegroundWindow(w);
      }
      support::logf("fenêtre : déjà ouverte (processus %lu), mise au premier plan", static_cast<unsigned long>(pid_));
      return;
    }
    // Closed since: the worker stayed in the tray, and a new window opens.
    process_.reset();
    pid_ = 0;
  }
  auto browser = findAppBrowser(places_ ? places_() : std::vector<fs::path>{});
  if (!browser) {
    openPage(dir, url);
    return;
  }
  auto opener = writeOpener(dir, url);
  if (!opener) {
    support::logf("%s : %s", kOpenerFile, opener.error().msg.c_str());
    return;
  }
  std::vector<std::wstring> args{L"--user-data-dir=" + (dir / kProfileFolder).native(), L"--no-first-run",
                                 L"--no-default-browser-check", L"--window-size=1040,800",
                                 L"--app=" + win::wide(fileURL(*opener))};
  auto started = win::startWithStdHandles(*browser, args, nullptr, nullptr, nullptr,
                                          CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW);
  if (!started) {
    support::logf("fenêtre : %s : %s", support::pathText(*browser).c_str(), started.error().msg.c_str());
    openFile(*opener);
    return;
  }
  process_ = std::move(started->process);
  pid_ = started->pid;
  support::logf("fenêtre : %s --app=%s (processus %lu)", support::pathText(*browser).c_str(),
                fileURL(*opener).c_str(), static_cast<unsigned long>(pid_));
}

}  // namespace brisvane::app
