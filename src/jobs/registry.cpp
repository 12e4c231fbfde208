/*
 * Builds the sorted list of job kinds and looks them up by id. One macro list serves twice, first
 * to declare each kind and then to take its address, so a kind added there is both known and
 * listed.
 */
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

// extern is required: a const at namespace scope is otherwise local to its file and would not link
// to the kind's definition.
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

const Kind* FindKind(std::string_view id) { return FindKind(Kinds(), id); }

std::vector<const Kind*> Kinds(std::span<const Kind> extra) {
  std::vector<const Kind*> v = Kinds();
  // Pointers into extra are kept, so its storage must outlive the result. Appended before a stable
  // sort, these kinds follow built-in ones of equal order.
  for (const Kind& k : extra) v.push_back(&k);
  std::stable_sort(v.begin(), v.end(), [](const Kind* a, const Kind* b) { return a->order < b->order; });
  return v;
}

const Kind* FindKind(const std::vector<const Kind*>& kinds, std::string_view id) {
  for (const Kind* k : kinds)
    if (k->id == id) return k;
  return nullptr;
}

std::vector<std::string> Intake::lentOf(const Kind& kind) const {
  for (const auto& c : announced)
    if (c.id == kind.id && c.lent) return c.models;
  return {};
}

std::vector<std::string> LentModels(const Kind* kind, const std::string& id, const config::Config& cfg,
                                    const std::vector<std::string>& installed) {
  // Without a lent function of its own, or with a null kind, the configuration answers by id.
  if (kind && kind->lent) return kind->lent(cfg, installed);
  return cfg.LentModels(id, installed);
}

}  // namespace brisvane::jobs
