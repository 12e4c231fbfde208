/*
 * Pins the exact JSON text made from a detection report, so a renamed key, a changed order or an
 * empty part written out fails the comparison, and checks how a capability is found by its id.
 */
#include <gtest/gtest.h>

#include "detect/report.hpp"
#include "support/json.hpp"

using namespace brisvane;

TEST(Report, EmptyReportOmitsEmptyParts) {
  detect::Report r;
  auto text = support::dumpJson(detect::toJson(r));
  EXPECT_EQ(text,
            R"({"at":"0001-01-01T00:00:00Z","comfyui":{"url":"","ok":false},"ollama":{"url":"","ok":false},)"
            R"("capabilities":[]})");
  EXPECT_FALSE(r.capability("vision"));
}

TEST(Report, CapabilityLookupAndJson) {
  detect::Report r;
  r.capabilities = {{"textures", false, {}, {"ComfyUI"}, {}},
                    {"objects3d", true, {"trellis2"}, {}, {{"sv3d", ""}}},
                    {"objects3d", false, {}, {}, {}}};
  // Two entries share this id; the lookup must return the first, the one marked available.
  auto c = r.capability("objects3d");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->available);
  EXPECT_FALSE(r.capability("vision"));
  EXPECT_EQ(support::dumpJson(detect::toJson(*c)),
            R"({"id":"objects3d","available":true,"models":["trellis2"],"optional":[{"id":"sv3d"}]})");
  r.gpus.push_back({0, "RTX 4070", 12282, 512, true, 3, "551.23", {}});
  r.processes.push_back({42, "blender.exe", -1});
  r.comfyui.nodes = {{"SaveImage", true}, {"KSampler", true}};
  auto j = detect::toJson(r);
  EXPECT_EQ(support::dumpJson(j["gpus"]),
            R"([{"index":0,"name":"RTX 4070","memory_total_mb":12282,"memory_used_mb":512,"utilization_pct":3,"driver":"551.23"}])");
  // The -1 is written out as it stands, not dropped like empty parts.
  EXPECT_EQ(support::dumpJson(j["processes"]), R"([{"pid":42,"name":"blender.exe","used_memory_mb":-1}])");
  // Keys come out sorted, though SaveImage was given first.
  EXPECT_EQ(support::dumpJson(j["comfyui"]["nodes"]), R"({"KSampler":true,"SaveImage":true})");
}
