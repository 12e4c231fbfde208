#include "testsupport/tempdir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace brisvane::testsupport {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value.empty()) ::unsetenv(name_.c_str());
  else ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDataDir::TempDataDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brisvane-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  env_.emplace("BRISVANE_WORKER_DIR", path_.string());
}

TempDataDir::~TempDataDir() {
  env_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace brisvane::testsupport
