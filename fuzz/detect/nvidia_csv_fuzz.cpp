// libFuzzer target: nvidia-smi's CSV output, read as the GPU list and as the process list.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "detect/detect.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)detect::readCSV(in);
  (void)detect::parseGPUs(in);
  if (auto procs = detect::parseGPUProcesses(in)) check(detect::UserApps(*procs).size() <= procs->size());
  (void)detect::atoi(in.substr(0, 32));
  return 0;
}
