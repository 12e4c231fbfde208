#pragma once
// A fresh data folder for one test (BRISVANE_WORKER_DIR points at it) and scoped
// environment variables.
#include <filesystem>
#include <optional>
#include <string>

namespace brisvane::testsupport {

// Sets an environment variable for its lifetime ("" unsets it) and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes a new empty folder under the temporary folder and points BRISVANE_WORKER_DIR at it.
class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> env_;
};

}  // namespace brisvane::testsupport
