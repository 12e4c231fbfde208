#include <algorithm>

#include "jobs/kind.hpp"

namespace brisvane::jobs {

// Every kind of this build, one line each (any order: Kinds() sorts them by `order`).
// Each entry is defined in the kind's own file.
#define BRISVANE_KINDS(X) \
  X(kTextKind)            \
  X(kVisionKind)          \
  X(kTextureKind)         \
  X(kBgRemovalKind)       \
  X(kObjects3DKind)       \
  X(kRetextureKind)       \
  X(kAudioKind)

#define BRISVANE_DECLARE_KIND(k) extern const Kind k;
BRISVANE_KINDS(BRISVANE_DECLARE_KIND)
#undef BRISVANE_DECLARE_KIND

const std::vector<const Kind*>& Kinds() {
#define BRISVANE_KIND_ADDRESS(k) &k,
  static const std::vector<const Kind*> all = [] {
    std::vector<const Kind*> v{BRISVANE_KINDS(BRISVANE_KIND_ADDRESS)};
    std::stable_sort(v.begin(), v.end(), [](const Kind* a, const Kind* b) { return a->order < b->order; });
    return v;
  }();
#undef BRISVANE_KIND_ADDRESS
  return all;
}

const Kind* FindKind(std::string_view id) {
  for (const Kind* k : Kinds())
    if (k->id == id) return k;
  return nullptr;
}

std::vector<std::string> LentModels(const Kind* kind, const std::string& id, const config::Config& cfg,
                                    const std::vector<std::string>& installed) {
  if (kind && kind->lent) return kind->lent(cfg, installed);
  return cfg.LentModels(id, installed);
}

}  // namespace brisvane::jobs
