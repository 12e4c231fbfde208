// libFuzzer target: ParseObject3D on arbitrary parameter text; what it accepts goes through
// the engine choice and every graph the object job builds from it, checking the rules the
// parser promises.
#include <cstdint>
#include <string_view>

#include "harness.hpp"
#include "jobs/duzerize.hpp"
#include "jobs/engines3d.hpp"
#include "jobs/objects3d.hpp"

using namespace brisvane;
using namespace brisvane::fuzz;

// The outer value of `chooseEngine` must be present for accepted parameters, while an empty inner
// one means that neither listed engine was chosen. A supplied shape or the name "hunyuan" must
// give that empty choice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = jobs::ParseObject3D(paramsText(data, size));
  if (!p) {
    checkRefusal(p.error(), false);
    return 0;
  }
  check(p->input.starts_with("/api/worker/files/"));
  check(p->faces == 20000 || p->faces == 40000 || p->faces == 60000);
  check(p->candidates == 1 || p->candidates == 2);
  check(p->views.size() <= 4);
  check(p->shape.empty() || p->shape.starts_with("/api/worker/files/"));
  check(p->colors.empty() || p->colors == "duzerize");

  static const std::vector<detect::Engine3D> engines{{"trellis2", "u", "s", "t", "v", "", "b"},
                                                     {"pixal3d", "u", "s", "t", "v", "m", "b"}};
  for (bool withShape : {false, true})
    for (bool withCheckpoint : {false, true}) {
      auto e = jobs::chooseEngine(*p, withShape, withCheckpoint, engines);
      check(e.has_value());
      if (withShape) check(!e->has_value());
      if (p->engine == "hunyuan") check(!e->has_value());
      if (!*e) continue;
      // Negative and absent seeds both become 0 for the engine graphs: -5 gives 0, 7 stays 7.
      const std::int64_t seed = p->seed.value_or(0) < 0 ? 0 : p->seed.value_or(0);
      const auto full = jobs::engineGraph("a.png", "b.png", p->faces, seed, **e);
      const auto shape = jobs::engineShapeGraph("a.png", "b.png", p->faces, seed, **e);
      // The node counts are fixed, so a node added to or dropped from either builder must be
      // matched here. With pixal3d the full graph has 34 nodes and the shape graph 27; with
      // trellis2 they have 31 and 24.
      check(full.size() == ((*e)->id == "pixal3d" ? 34u : 31u));
      check(shape.size() == full.size() - 7);
      check(graphRoundTrips(full) && graphRoundTrips(shape));
    }
  const std::int64_t seed = p->seed.value_or(1);
  // The name is arbitrary text from the input, so these graphs also test the escaping of strings
  // in JSON.
  check(graphRoundTrips(jobs::hunyuanGraph(p->name, "a.png", seed)));
  check(graphRoundTrips(jobs::sv3dGraph(p->name, "a.png", seed, double(p->faces % 200) - 100)));
  const detect::DuzerIze d{"u", "a", "m", p->name, "v", "e", p->generate, "b"};
  // A count divisible by 3 is passed as 0: 60000 gives 0, while 20000 and 40000 pass unchanged.
  check(graphRoundTrips(jobs::utPaintGraph("3d/a.glb", "r.png", "m.png", p->faces % 3 ? p->faces : 0, seed, d)));
  return 0;
}
