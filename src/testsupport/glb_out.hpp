#pragma once
// Where the tests leave the GLB files they write, for CI's glTF validator
// (scripts/ci.d/mesh.sh). Header only: the tests of the packages below testsupport use it too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brisvane::testsupport {

// Keeps bytes as <name>.glb in $BRISVANE_MESH_GLB_OUT, else in <build>/mesh-glb (the
// BRISVANE_BINARY_DIR of the test programs).
inline void saveForValidator(const std::string& name, const std::string& bytes) {
  const char* env = std::getenv("BRISVANE_MESH_GLB_OUT");
  std::filesystem::path dir =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(BRISVANE_BINARY_DIR) / "mesh-glb";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (name + ".glb"), std::ios::binary) << bytes;
}

}  // namespace brisvane::testsupport
