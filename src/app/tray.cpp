/*
 * Builds the tray's icon, tooltip and menu from a snapshot and decides when they are handed to the
 * shown tray. Tray::update computes the content, logs it if asked and passes it to TrayState,
 * which gives it back only when the tray is ready and the content differs from the last one given.
 * Tray::attach installs the receiver and replays the last content. Tray's lock is taken before
 * TrayState's own. icoEntry stands apart: it picks a picture inside an ICO file.
 */
#include "app/tray.hpp"

#include <string_view>

#include "app/reason.hpp"
#include "i18n/i18n.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::app {

namespace {

const support::Json* member(const support::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text(const support::Json& j, const char* key) {
  const auto* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool flag(const support::Json& j, const char* key) {
  const auto* m = member(j, key);
  return m && m->is_boolean() && m->get<bool>();
}

const support::Json& object(const support::Json& j, const char* key) {
  static const support::Json empty = support::Json::object();
  const auto* m = member(j, key);
  return m && m->is_object() ? *m : empty;
}

}  // namespace

// The texts are fixed because the language is read from a snapshot's config, and there is none
// yet.
TrayContent initialTray() {
  return TrayContent{kTrayOff, "Brisvane · client GPU", {"Ouvrir", "Pause", "Pause 1 h", "Pause 3 h", "Quitter"}};
}

TrayContent trayContent(const support::Json& snapshot, support::Time now) {
  const auto& config = object(snapshot, "config");
  const auto& lending = object(snapshot, "lending");
  auto cat = i18n::Load(text(config, "lang"));
  TrayContent c;
  c.icon = flag(lending, "ready") ? kTrayOn : kTrayOff;
  c.tooltip = cat.T("app.title");
  // Before the first detection there is no verdict yet: the title alone. The tooltip says the
  // verdict's reason as it is (a verdict not yet evaluated again after a pause included).
  if (const std::string reason = text(lending, "reason"); !reason.empty())
    c.tooltip += " — " + lendingText(cat, snapshot, reason, now);
  int running = 0;
  if (const auto* jobs = member(snapshot, "jobs"); jobs && jobs->is_array())
    for (const auto& j : *jobs)
      if (text(j, "status") == "running") ++running;
  if (running > 0) c.tooltip += " — " + cat.T("tray.jobs", "n", running);
  // A pause, timed or not, is ended by "resume".
  const bool pausing = flag(config, "paused") || !text(config, "snooze_until").empty();
  // The order must follow TrayItem, since a click is reported by its position in this array.
  c.menu = {cat.T("tray.open"), cat.T(pausing ? "tray.resume" : "tray.pause"), cat.T("tray.snooze", "n", 1),
            cat.T("tray.snooze", "n", 3), cat.T("tray.quit")};
  return c;
}

std::string trayLine(const TrayContent& c) {
  // Dumping each string as JSON escapes its quotes and backslashes, so the line assembled by hand
  // stays valid JSON.
  auto q = [](const std::string& s) { return support::dumpJson(support::Json(s)); };
  std::string menu;
  for (const auto& item : c.menu) menu += (menu.empty() ? "" : ", ") + q(item);
  return "{\"icon\": " + q(c.icon) + ", \"tooltip\": " + q(c.tooltip) + ", \"menu\": [" + menu + "]}";
}

std::optional<TrayContent> TrayState::update(const TrayContent& c) {
  std::lock_guard lk(mu_);
  last_ = c;
  if (!ready_ || shown_ == c) return std::nullopt;
  shown_ = c;
  return c;
}

std::optional<TrayContent> TrayState::markReady() {
  std::lock_guard lk(mu_);
  ready_ = true;
  // The replayed content counts as shown, so an equal one arriving next is not given again. With
  // no snapshot yet shown_ stays empty, and the first update is given.
  shown_ = last_;
  return last_;
}

bool TrayState::ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

void Tray::update(const support::Json& snapshot) {
  TrayContent c = trayContent(snapshot);
  std::lock_guard lk(mu_);
  if (log_ && logged_ != c) {
    logged_ = c;
    support::logLine("tray: " + trayLine(c));
  }
  // Calling apply_ with mu_ held keeps the changes in order; a receiver that called update or
  // attach from here would deadlock, as the mutex is not recursive.
  if (auto changed = state_.update(c); changed && apply_) apply_(*changed);
}

void Tray::attach(std::function<void(const TrayContent&)> apply) {
  std::lock_guard lk(mu_);
  apply_ = std::move(apply);
  // The receiver is set and the tray marked ready under one lock, so no update can fall between
  // the two.
  if (auto last = state_.markReady(); last && apply_) apply_(*last);
}

// With pictures of 16, 24, 32 and 64 pixels, a size of 20 gives 24 and a size of 128 gives 64. One
// bad entry rejects the whole file, even when an exact match came before it.
std::optional<IcoEntry> icoEntry(std::string_view ico, int size) {
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::size_t>(u16(at)) | static_cast<std::size_t>(u16(at + 2)) << 16; };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return std::nullopt;
  const std::size_t count = u16(4);
  if (count == 0 || ico.size() < 6 + 16 * count) return std::nullopt;
  std::optional<IcoEntry> exact, larger, largest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    int w = static_cast<unsigned char>(ico[at]);
    // The width is a single byte, in which the ICO format writes 256 as 0.
    if (w == 0) w = 256;
    IcoEntry e{u32(at + 12), u32(at + 8), w};
    // The length is compared with what remains after the offset, as adding the two could overflow;
    // the offset test must come first to keep the subtraction from wrapping.
    if (e.length == 0 || e.offset > ico.size() || e.length > ico.size() - e.offset) return std::nullopt;
    if (w == size && !exact) exact = e;
    if (w > size && (!larger || w < larger->size)) larger = e;
    if (!largest || w > largest->size) largest = e;
  }
  return exact ? exact : larger ? larger : largest;
}

}  // namespace brisvane::app
