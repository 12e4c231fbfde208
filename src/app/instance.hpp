#pragma once
// One running worker per data folder. On POSIX a lock file and a Unix socket in the folder;
// on Windows a named mutex and a named pipe whose names derive from the folder. A second
// start asks the running one, through the socket or the pipe, to show itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brisvane::app {

// The one-instance identifier that the names of the Windows mutex and pipe start with.
inline constexpr std::string_view kInstanceId = "brisvane-worker-7c1d4e0a";

// kInstanceId, "-", and 16 hexadecimal digits of a hash of the data folder's text (which the
// caller gives in one spelling: full, in lower case on Windows). Names of kernel objects may
// not hold a backslash, and are short.
std::string instanceName(std::string_view folderText);

class Instance {
 public:
  // Takes the lock of dir. When another process holds it, asks that one to show itself and
  // gives nullptr. onShow runs on a thread of the instance for each such request.
  static std::unique_ptr<Instance> Acquire(const std::filesystem::path& dir, std::function<void()> onShow);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  struct Impl;

 private:
  Instance();
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::app
