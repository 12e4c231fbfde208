/*
 * Detects the edge from lending to not lending, then runs one release in a spawned task. observe
 * turns the edge into pending_, and with no job running into releasing_, which release clears on
 * each way out. The core's lock and mu_ are taken one after the other here, and the calls to the
 * servers hold neither. A caller takes mark before a detection and hands it to noteReport with the
 * report, which completes the figures freed returns.
 */
#include "agent/release.hpp"

#include "detect/detect.hpp"
#include "support/kinds.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

namespace {

// GPUs whose use is unknown are skipped: 6000 MB known beside an unknown one gives 6000, and no
// known GPU gives 0.
int usedMB(const detect::Report& report) {
  int used = 0;
  for (const auto& g : report.gpus)
    if (g.used_known) used += g.memory_used_mb;
  return used;
}

}  // namespace

void Release::observe() {
  // Called after every change (a job's progress among them): only the verdict is read here;
  // what a release needs is read when one starts.
  bool enabled = false, ready = false;
  core_.locked([&](const Core::State& st) {
    // Not before the start, and never while the agent ends.
    enabled = st.cfg.free_vram && st.started && !st.ctx.cancelled();
    ready = st.lending.ready;
  });
  const std::size_t running = setup_.running();
  bool go = false;
  {
    std::lock_guard lk(mu_);
    if (ready) {
      lending_ = true;
      pending_ = false;
    } else if (lending_) {
      lending_ = false;
      pending_ = enabled;
    }
    if (!enabled) pending_ = false;
    // While releasing_ is set, pending_ stays set, so a second stop of lending waits for a later
    // call instead of starting a parallel release.
    if (pending_ && running == 0 && !releasing_) {
      pending_ = false;
      releasing_ = true;
      go = true;
    }
  }
  if (go) setup_.spawn([this] { release(); });
}

void Release::release() {
  bool ready = false;
  // Copies all it needs under the core's lock, so the slow requests below run without it.
  const Targets t = core_.locked([&](const Core::State& st) {
    ready = st.lending.ready;
    Targets out{st.cfg.comfy_url, st.cfg.ollama_url, {}, usedMB(st.report), st.ctx};
    auto text = st.report.capability(support::kinds::kText);
    auto lent = st.cfg.exposed.find(std::string(support::kinds::kText));
    if (text && lent != st.cfg.exposed.end() && lent->second)
      out.models = st.cfg.LentModels(std::string(support::kinds::kText), text->models);
    return out;
  });
  // Lending may have resumed, or a job started, since the decision: nothing to give back then.
  if (ready || setup_.running() > 0) {
    std::lock_guard lk(mu_);
    releasing_ = false;
    return;
  }
  auto comfy = detect::FreeComfy(t.ctx, t.comfy);
  note(comfyErr_, "ComfyUI", comfy ? "" : comfy.error().msg);
  std::string ollamaErr;
  if (!t.models.empty()) {
    auto ollama = detect::UnloadOllama(t.ctx, t.ollama, t.models);
    if (!ollama) ollamaErr = ollama.error().msg;
    else if (!ollama->empty()) support::logf("mémoire vidéo : %zu modèle(s) Ollama déchargé(s)", ollama->size());
  }
  note(ollamaErr_, "Ollama", ollamaErr);
  {
    std::lock_guard lk(mu_);
    releasing_ = false;
    // Recorded even when a server failed; after_mb stays empty until noteReport fills it.
    freed_ = Freed{core_.now(), t.usedMB, std::nullopt};
    awaitingAfter_ = true;
    ++releases_;
  }
  // Called with mu_ released, since observe takes that same non-recursive mutex.
  core_.changed();
  if (setup_.refresh) setup_.refresh();
}

void Release::note(std::string& last, const std::string& what, const std::string& error) {
  std::lock_guard lk(mu_);
  if (error.empty()) {
    last.clear();
    return;
  }
  if (error == last) return;
  last = error;
  support::logf("mémoire vidéo : %s n’a pas libéré sa mémoire (%s)", what.c_str(), error.c_str());
}

std::uint64_t Release::mark() const {
  std::lock_guard lk(mu_);
  return releases_;
}

void Release::noteReport(const detect::Report& report, std::uint64_t mark) {
  std::lock_guard lk(mu_);
  // A detection begun with mark 3 is ignored once a release has made releases_ 4, as it may have
  // measured the memory before that release.
  if (!awaitingAfter_ || !freed_ || mark != releases_) return;
  awaitingAfter_ = false;
  freed_->after_mb = usedMB(report);
}

std::optional<Freed> Release::freed() const {
  std::lock_guard lk(mu_);
  return freed_;
}

}  // namespace brisvane::agent
