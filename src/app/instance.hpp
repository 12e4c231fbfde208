#pragma once
// One running worker per data folder: a lock file, and a Unix socket through which a
// second start asks the running one to show itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace brisvane::app {

class Instance {
 public:
  // Takes the lock in dir. When another process holds it, asks that one to show itself and
  // gives nullptr. onShow runs on a thread of the instance for each such request.
  static std::unique_ptr<Instance> Acquire(const std::filesystem::path& dir, std::function<void()> onShow);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  Instance() = default;
  int lockFd_ = -1;
  int sockFd_ = -1;
  std::filesystem::path sockPath_;
  std::thread listener_;
};

}  // namespace brisvane::app
