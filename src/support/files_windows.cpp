#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/win.hpp"

namespace brisvane::support {

// Windows has no file modes: the worker's files live in the user's profile (%APPDATA%),
// whose inherited access list already admits only the user, SYSTEM and the administrators.
// Every handle is opened with FILE_SHARE_DELETE so that a reader never blocks the rename that
// replaces a file or its removal.

namespace {
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 50;

bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

Error sysError(const char* op, const std::filesystem::path& p, DWORD err) {
  return Error{format("%s %s: %s", op, win::utf8(p).c_str(), win::errorText(err).c_str()),
               missing(err) ? "notfound" : "io"};
}

// rename() does not replace an existing file on Windows: MoveFileExW does, and with
// write-through it returns once the change is on disk. A file that another program holds open
// without sharing deletion (a virus scanner, an indexer, a backup) cannot be replaced: it is
// tried again for about a second before giving up. Gives the last error, or ERROR_SUCCESS.
DWORD replaceByRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return ERROR_SUCCESS;
    DWORD e = ::GetLastError();
    bool held = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
    if (!held || attempt >= kReplaceAttempts) return e;
    ::Sleep(kReplacePauseMs);
  }
}

bool isDir(const std::filesystem::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

Result<std::optional<std::string>> readFile(const std::filesystem::path& path) {
  if (isDir(path)) return std::unexpected(sysError("read", path, ERROR_DIRECTORY));
  win::Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    DWORD e = ::GetLastError();
    if (missing(e)) return std::optional<std::string>{};
    return std::unexpected(sysError("open", path, e));
  }
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(f.h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(sysError("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

Result<> ensureDir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(sysError("mkdir", dir, ERROR_DIRECTORY));
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = ensureDir(parent); !r) return r;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(sysError("mkdir", dir, ::GetLastError()));
  return {};
}

// No modes: the folder rests on the access list of the user's profile.
Result<> ensurePrivateDir(const std::filesystem::path& dir) { return ensureDir(dir); }

namespace {

// A temporary name beside path that nobody can guess: path + ".tmp-" + 16 hexadecimal digits.
Result<std::filesystem::path> freshName(const std::filesystem::path& path) {
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return std::unexpected(Error{"random: " + win::utf8(path), "io"});
  auto tmp = path;
  tmp += utf8Path(".tmp-" + hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
  return tmp;
}

}  // namespace

Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  // A fresh name, created here and now (CREATE_NEW fails on any name already there, a link
  // included): a name planted in the folder beforehand is never written through.
  std::filesystem::path tmp;
  win::Handle f;
  for (int attempt = 0; !f.valid(); ++attempt) {
    auto name = freshName(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    f = win::Handle(::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD e = ::GetLastError();
    if (!f.valid() && (e != ERROR_FILE_EXISTS || attempt >= 8)) return std::unexpected(sysError("open", tmp, e));
  }
  {
    size_t off = 0;
    while (off < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(f.h, data.data() + off, chunk, &n, nullptr)) {
        DWORD e = ::GetLastError();
        f.reset();
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(sysError("write", tmp, e));
      }
      off += n;
    }
    if (!::FlushFileBuffers(f.h)) {
      DWORD e = ::GetLastError();
      f.reset();
      ::DeleteFileW(tmp.c_str());
      return std::unexpected(sysError("sync", tmp, e));
    }
  }
  f.reset();
  if (DWORD e = replaceByRename(tmp, path); e != ERROR_SUCCESS) {
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(sysError("rename", tmp, e));
  }
  return {};
}

Result<> removeFile(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str()) && !missing(::GetLastError()))
    return std::unexpected(sysError("remove", path, ::GetLastError()));
  return {};
}

Result<> moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (DWORD e = replaceByRename(from, to); e != ERROR_SUCCESS) return std::unexpected(sysError("rename", from, e));
  return {};
}

Result<> writeExecutable(const std::filesystem::path& path, std::string_view data) {
  // Shared for deletion like every handle of ours, so that a failed download can be removed
  // even while a scanner looks at it.
  win::Handle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return std::unexpected(sysError("open", path, ::GetLastError()));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(f.h, data.data(), chunk, &n, nullptr)) return std::unexpected(sysError("write", path, ::GetLastError()));
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(f.h)) return std::unexpected(sysError("sync", path, ::GetLastError()));
  HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return std::unexpected(sysError("close", path, ::GetLastError()));
  return {};
}

Result<ProgramWriter> ProgramWriter::create(const std::filesystem::path& path) {
  if (auto r = removeFile(path); !r) return std::unexpected(r.error());
  // Shared for deletion, like writeExecutable's.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, ::GetLastError()));
  return ProgramWriter(path, reinterpret_cast<std::intptr_t>(h));
}

ProgramWriter::~ProgramWriter() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<> ProgramWriter::write(std::string_view data) {
  if (handle_ == kNone) return std::unexpected(sysError("write", path_, ERROR_INVALID_HANDLE));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return std::unexpected(sysError("write", path_, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

Result<> ProgramWriter::finish() {
  if (handle_ == kNone) return std::unexpected(sysError("close", path_, ERROR_INVALID_HANDLE));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  Result<> r;
  if (!::FlushFileBuffers(h)) r = std::unexpected(sysError("sync", path_, ::GetLastError()));
  if (!::CloseHandle(h) && r) r = std::unexpected(sysError("close", path_, ::GetLastError()));
  return r;
}

std::string pathText(const std::filesystem::path& p) { return win::utf8(p); }
std::filesystem::path utf8Path(std::string_view text) { return win::path(text); }

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = win::wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return win::utf8(v);
}

// The user's roaming application-data folder (%APPDATA%).
Result<std::filesystem::path> configHome() {
  PWSTR p = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p);
  if (SUCCEEDED(hr) && p) {
    std::filesystem::path out(p);
    ::CoTaskMemFree(p);
    return out;
  }
  if (p) ::CoTaskMemFree(p);
  if (auto a = getEnv("APPDATA"); a && !a->empty()) return utf8Path(*a);
  return fail("the application-data folder (%APPDATA%) is unknown");
}

}  // namespace brisvane::support
