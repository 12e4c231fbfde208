/*
 * Holds the worker's settings: reads worker.json into a Config, checks it and writes it back. Load
 * reads the text under a file lock and hands it to Decode, which decodes over the defaults,
 * migrates older values, applies the address pin and validates. Save takes the same lock, then
 * pins and validates before it touches the disk. The pin is process-wide state set by Pin, so it
 * affects only the loads and saves that come after that call. Address checks rest on a small URL
 * parser private to this code.
 */
#include "config/config.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "support/build_info.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/kinds.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace brisvane::config {

using support::format;
using support::Json;
using support::quote;

namespace {
// Atomic because Pin and pinned touch it without taking the file lock.
std::atomic<bool> gPinned{false};

// Held by Load and Save for their whole run, so a read never overlaps a write within the process.
// The mutex is not recursive: code that runs under it, such as Decode, must not call Load or Save.
std::mutex& fileMu() {
  static std::mutex mu;
  return mu;
}

// Kinds with a model-choice list, and the list each uses.
std::vector<std::string>* modelList(Config& c, const std::string& kind) {
  if (kind == support::kinds::kText) return &c.ollama_models;
  if (kind == support::kinds::kTextures) return &c.sdxl_models;
  return nullptr;
}
// The cast only reuses the lookup above; the pointer comes back const, so nothing is written
// through it.
const std::vector<std::string>* modelList(const Config& c, const std::string& kind) {
  return modelList(const_cast<Config&>(c), kind);
}

// Forces the built-in site address and empties hub_url when pinned. `changed` is set on every
// path, so callers may pass it uninitialised; it turns true only if a value really differed.
void applyPin(Config& c, bool& changed) {
  changed = false;
  if (!gPinned.load()) return;
  if (c.server_url != builtinSiteURL() || !c.hub_url.empty()) {
    c.server_url = builtinSiteURL();
    c.hub_url.clear();
    changed = true;
  }
}

// ok stays false on every early return, even when scheme, user or host is already filled, so test
// ok before using the parts.
struct ParsedURL {
  std::string scheme, user, host;
  bool ok = false;
};

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

ParsedURL parseURL(const std::string& s) {
  ParsedURL u;
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7F) return u;  // spaces and control characters never parse
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return u;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(s[i], i == 0)) return u;
  u.scheme = s.substr(0, colon);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = s.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) {
    u.ok = true;  // opaque form: no host
    return u;
  }
  rest = rest.substr(2);
  // With no path, query or fragment, end is npos and substr takes the whole rest.
  auto end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  // The last '@' ends the user part: "a@b@host" gives user "a@b" and host "host". Splitting at the
  // first one would leave "b@host" as the host.
  auto at = auth.rfind('@');
  if (at != std::string::npos) {
    u.user = auth.substr(0, at);
    if (u.user.empty()) u.user.assign(1, '@');  // an empty user part is still user information
    auth = auth.substr(at + 1);
  }
  std::string port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return u;
    u.host = auth.substr(1, close - 1);
    std::string after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return u;
      port = after.substr(1);
    }
  } else {
    auto pc = auth.rfind(':');
    if (pc != std::string::npos) {
      port = auth.substr(pc + 1);
      auth = auth.substr(0, pc);
    }
    if (auth.find_first_of("[]") != std::string::npos) return u;
    u.host = auth;
  }
  // An empty port passes, as in "localhost:".
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return u;
  u.ok = true;
  return u;
}
}  // namespace

const std::string& builtinSiteURL() {
  static const std::string url = support::kSiteURL;
  return url;
}

// Only the exact text "dev" leaves the address free; any other version, even an empty one, pins
// it.
void Pin(const std::string& version) { gPinned.store(version != "dev"); }
bool pinned() { return gPinned.load(); }

Result<std::filesystem::path> Dir() {
  if (auto v = support::getEnv("BRISVANE_WORKER_DIR"); v && !v->empty()) return support::utf8Path(*v);
  auto home = support::configHome();
  if (!home) return std::unexpected(home.error());
  return *home / "Brisvane";
}

Result<std::filesystem::path> Path() {
  auto d = Dir();
  if (!d) return std::unexpected(d.error());
  return *d / "worker.json";
}

bool hasModelChoice(const std::string& kind) {
  // Only whether a list exists for the kind matters here, so one default record serves every call.
  static const Config any;
  return modelList(any, kind) != nullptr;
}

bool secureURL(const std::string& address, const std::string& secure, const std::string& plain) {
  auto u = parseURL(address);
  // An opaque address such as "https:host" parses but has no host, so it is refused here.
  if (!u.ok || u.host.empty() || !u.user.empty()) return false;
  if (u.scheme == secure) return true;
  return u.scheme == plain && (u.host == "127.0.0.1" || u.host == "localhost" || u.host == "::1");
}

bool validHHMM(const std::string& t) {
  // The length test comes first, which keeps the fixed indexes below in range.
  if (t.size() != 5 || t[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (!std::isdigit(static_cast<unsigned char>(t[static_cast<size_t>(i)]))) return false;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 24 || m > 59) return false;
  // 24 is allowed only as "24:00", the end of a day; "24:30" is refused.
  return h != 24 || m == 0;
}

// Stops at the first bad field, so the error names one problem even if there are several.
Result<> Config::Validate() const {
  if (std::find(kLangs.begin(), kLangs.end(), lang) == kLangs.end()) return support::fail(format("lang : %s (fr-CA, fr-FR ou en)", quote(lang).c_str()));
  for (const auto* a : {&comfy_url, &ollama_url})
    if (a->rfind("http://", 0) != 0 && a->rfind("https://", 0) != 0)
      return support::fail(format("adresse invalide : %s", quote(*a).c_str()));
  if (!secureURL(server_url, "https", "http"))
    return support::fail(format("server_url : %s (https://, ou http:// en local seulement)", quote(server_url).c_str()));
  if (!hub_url.empty() && !secureURL(hub_url, "wss", "ws"))
    return support::fail(format("hub_url : %s (wss://, ou ws:// en local seulement)", quote(hub_url).c_str()));
  if (std::find(kPolicies.begin(), kPolicies.end(), job_policy) == kPolicies.end())
    return support::fail(format("job_policy : %s (public, mine_first ou mine_only)", quote(job_policy).c_str()));
  if (max_jobs < 1 || max_jobs > 8) return support::fail(format("max_jobs : %d (1 à 8)", max_jobs));
  if (busy_util_pct < 1 || busy_util_pct > 100 || history_max < 0)
    return support::fail("busy_util_pct : 1 à 100 ; history_max : 0 ou plus");
  if (text_ctx_max != 4096 && text_ctx_max != 8192 && text_ctx_max != 16384 && text_ctx_max != 32768)
    return support::fail(format("text_ctx_max : %d (4096, 8192, 16384 ou 32768)", text_ctx_max));
  // The upper bound is text_ctx_max, already checked just above: with 8192 there, 1024 to 8192 is
  // accepted.
  if (text_tokens_max < 1024 || text_tokens_max > text_ctx_max)
    return support::fail(format("text_tokens_max : %d (1024 à la mémoire de travail)", text_tokens_max));
  if (text_seconds_max < 60 || text_seconds_max > 3600)
    return support::fail(format("text_seconds_max : %d (60 à 3600)", text_seconds_max));
  if (max_gpu_temp != 0 && (max_gpu_temp < 50 || max_gpu_temp > 105))
    return support::fail(format("max_gpu_temp : %d (0, ou 50 à 105)", max_gpu_temp));
  if (away_only < 0 || away_only > 240) return support::fail(format("away_only : %d (0 à 240)", away_only));
  if (!snooze_until.empty() && !support::parseTime(snooze_until))
    return support::fail(format("snooze_until : %s (une heure RFC 3339)", quote(snooze_until).c_str()));
  for (const auto& s : schedule) {
    if (!validHHMM(s.start) || !validHHMM(s.end))
      return support::fail(format("plage horaire invalide : %s-%s", s.start.c_str(), s.end.c_str()));
    for (int d : s.days)
      if (d < 0 || d > 6) return support::fail(format("jour invalide : %d", d));
  }
  return {};
}

std::optional<std::chrono::system_clock::time_point> Config::snoozeEnd() const {
  if (snooze_until.empty()) return std::nullopt;
  return support::parseTime(snooze_until);
}

// Changes the record in memory only; a caller that wants to keep the choice must call Save.
Result<> Config::SetModel(const std::string& kind, const std::string& model, bool on) {
  auto* list = modelList(*this, kind);
  if (!list) return support::fail(format("pas de choix de modèles pour %s", kind.c_str()));
  std::vector<std::string> next;
  next.reserve(list->size() + 1);
  // Every copy of the model is dropped before it is added back once, so switching it on twice
  // leaves a single entry.
  for (auto& m : *list)
    if (m != model) next.push_back(m);
  if (on) next.push_back(model);
  std::sort(next.begin(), next.end());
  *list = std::move(next);
  return {};
}

// Gives the chosen models that are installed, in the order of the choice list. A kind without a
// list lends everything installed, while an empty list lends nothing.
std::vector<std::string> Config::LentModels(const std::string& kind, const std::vector<std::string>& installed) const {
  const auto* chosen = modelList(*this, kind);
  if (!chosen) return installed;
  std::vector<std::string> out;
  for (const auto& c : *chosen)
    for (const auto& i : installed)
      if (i == c) out.push_back(i);
  return out;
}

// Every record is written and read through its field table.
Json toJson(const Visibility& v) { return support::encodeRecord(v); }
Json toJson(const TextLimits& t) { return support::encodeRecord(t); }
Json toJson(const Config& c) { return support::encodeRecord(c); }
void fromJson(const Json& j, Slot& s) { support::decodeRecord(j, s); }
void fromJson(const Json& j, Visibility& v) { support::decodeRecord(j, v); }
void fromJson(const Json& j, TextLimits& t) { support::decodeRecord(j, t); }
void fromJson(const Json& j, Config& c) {
  // Decode catches this exception and turns it into a Result error.
  if (!j.is_object()) throw support::JsonTypeError(format("json: cannot unmarshal %s into a configuration", j.type_name()));
  support::decodeRecord(j, c);
}

Loaded Load() {
  std::lock_guard lk(fileMu());
  Loaded out;
  auto path = Path();
  if (!path) {
    out.err = path.error();
    return out;
  }
  auto raw = support::readFile(*path);
  if (!raw) {
    out.err = raw.error();
    return out;
  }
  // The defaults already hold the built-in address and an empty hub_url, so the pin would have
  // nothing to change.
  if (!raw->has_value()) return out;  // no file: defaults, nothing to validate
  return Decode(**raw, *path);
}

Loaded Decode(std::string_view text, const std::filesystem::path& path) {
  Loaded out;
  auto decoded = [&]() -> Result<> {
    auto j = support::parseJson(text);
    if (!j) return std::unexpected(j.error());
    try {
      fromJson(*j, out.cfg);
    } catch (const support::JsonTypeError& e) {
      return support::fail(e.what());
    }
    return {};
  }();
  if (!decoded) {
    // Decoding may have filled some fields before it threw, so the record goes back to plain
    // defaults.
    out.cfg = Config{};
    out.err = Error{format("%s : %s", support::pathText(path).c_str(), decoded.error().msg.c_str()), "decode"};
    return out;
  }
  Config& c = out.cfg;
  // A zero limit counts as unset and must be replaced before Validate, which would refuse it.
  if (c.text_ctx_max == 0) c.text_ctx_max = 16384;
  if (c.text_tokens_max == 0) c.text_tokens_max = 16384;
  if (c.text_seconds_max == 0) c.text_seconds_max = 900;
  if (c.mine_first.has_value()) {
    // The raw text is searched because the decoded record cannot tell a written job_policy from
    // the default. An old file with mine_first false and no job_policy becomes "public"; with true
    // it keeps the default "mine_first".
    if (!*c.mine_first && text.find("\"job_policy\"") == std::string_view::npos) c.job_policy = "public";
    c.mine_first.reset();
  }
  bool changed;
  // Pinning comes before Validate, so a bad server address in the file raises no error once it has
  // been replaced.
  applyPin(c, changed);
  if (changed)
    support::logf("%s : adresse du serveur ignorée, ce client ne sert que %s", support::pathText(path).c_str(),
                  builtinSiteURL().c_str());
  // Unlike a decoding error, a validation error keeps the values read, so the caller gets both the
  // record and the message.
  if (auto v = c.Validate(); !v) out.err = v.error();
  return out;
}

// cfg is a copy: the pinning and sorting done here do not reach the caller's record.
Result<> Save(Config cfg) {
  std::lock_guard lk(fileMu());
  bool changed;
  applyPin(cfg, changed);
  if (auto v = cfg.Validate(); !v) return v;
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = support::ensurePrivateDir(*dir); !r) return r;
  // Sorting makes the same choice of models give the same file text, whatever order they were
  // picked in.
  std::sort(cfg.ollama_models.begin(), cfg.ollama_models.end());
  std::sort(cfg.sdxl_models.begin(), cfg.sdxl_models.end());
  cfg.mine_first.reset();
  std::string text = support::dumpJson(toJson(cfg), true) + "\n";
  return support::writeFileAtomic(*dir / "worker.json", text);
}

}  // namespace brisvane::config
