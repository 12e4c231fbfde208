#include "testsupport/tempdir.hpp"

#include "support/files.hpp"
#include "testsupport/system.hpp"

namespace brisvane::testsupport {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  old_ = support::getEnv(name_.c_str());
  setEnvironment(name_, value.empty() ? std::nullopt : std::optional<std::string>(value));
}

ScopedEnv::~ScopedEnv() { setEnvironment(name_, old_); }

TempDataDir::TempDataDir() {
  path_ = makeTempFolder("brisvane-test-");
  env_.emplace("BRISVANE_WORKER_DIR", support::pathText(path_));
}

TempDataDir::~TempDataDir() {
  env_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace brisvane::testsupport
