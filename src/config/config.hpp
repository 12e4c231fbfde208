#pragma once
// The worker's only settings file, worker.json, and the record it holds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::config {

using support::Error;
using support::Result;

// Languages of messages and window, and the job policies.
inline constexpr std::array<std::string_view, 3> kLangs{"fr-CA", "fr-FR", "en"};
inline constexpr std::array<std::string_view, 3> kPolicies{"public", "mine_first", "mine_only"};

struct Slot {
  std::vector<int> days;  // 0 = Sunday ... 6 = Saturday
  std::string start;      // HH:MM
  std::string end;        // HH:MM; earlier than start runs past midnight; 24:00 allowed
  bool operator==(const Slot&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("days", &Slot::days),
      support::field("start", &Slot::start),
      support::field("end", &Slot::end)};
};

struct Visibility {
  bool owner = true;
  bool gpu = true;
  bool models = false;
  bool state = true;
  bool operator==(const Visibility&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("owner", &Visibility::owner),
      support::field("gpu", &Visibility::gpu),
      support::field("models", &Visibility::models),
      support::field("state", &Visibility::state)};
};

struct TextLimits {
  int max_ctx = 0;
  int max_tokens = 0;
  int max_seconds = 0;
  bool operator==(const TextLimits&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("max_ctx", &TextLimits::max_ctx),
      support::field("max_tokens", &TextLimits::max_tokens),
      support::field("max_seconds", &TextLimits::max_seconds)};
};

// The group of the fields the window's settings form saves as a whole (support::copyGroup):
// a field marked .in(kSettings) is read from the form, written to worker.json and shown.
inline constexpr unsigned kSettings = 1;

// The built-in site address (a build setting).
const std::string& builtinSiteURL();

struct Config {
  std::string lang = "fr-CA";
  std::string comfy_url = "http://127.0.0.1:8188";
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string server_url = builtinSiteURL();
  std::string hub_url;
  std::map<std::string, bool> exposed;
  std::vector<std::string> ollama_models;
  std::vector<std::string> sdxl_models;
  bool autostart = false;
  bool start_silent = false;
  bool paused = false;
  std::vector<Slot> schedule;
  std::string job_policy = "mine_first";
  std::optional<bool> mine_first;  // obsolete; read for the migration only, never written
  int max_jobs = 1;
  bool pause_when_busy = true;
  int busy_util_pct = 30;
  int history_max = 200;
  bool auto_update = true;
  int text_ctx_max = 16384;
  int text_tokens_max = 16384;
  int text_seconds_max = 900;
  Visibility visibility;
  bool duzerize_shared = false;
  std::vector<std::string> refused_words;  // words and phrases the owner's GPU does not make
  std::string token;
  std::int64_t worker_id = 0;
  std::string owner;

  bool operator==(const Config&) const = default;

  bool linked() const { return !token.empty(); }
  Result<> Validate() const;
  Result<> SetModel(const std::string& kind, const std::string& model, bool on);
  std::vector<std::string> LentModels(const std::string& kind, const std::vector<std::string>& installed) const;
  TextLimits textLimits() const { return {text_ctx_max, text_tokens_max, text_seconds_max}; }

  // worker.json in field order; the token is kept (the window's view blanks it).
  static constexpr auto fields = std::tuple{
      support::field("lang", &Config::lang),
      support::field("comfy_url", &Config::comfy_url).in(kSettings),
      support::field("ollama_url", &Config::ollama_url).in(kSettings),
      support::field("server_url", &Config::server_url),
      support::field("hub_url", &Config::hub_url, support::Omit::Empty),
      support::field("exposed", &Config::exposed),
      support::field("ollama_models", &Config::ollama_models),
      support::field("sdxl_models", &Config::sdxl_models),
      support::field("autostart", &Config::autostart).in(kSettings),
      support::field("start_silent", &Config::start_silent).in(kSettings),
      support::field("paused", &Config::paused),
      support::field("schedule", &Config::schedule).in(kSettings),
      support::field("job_policy", &Config::job_policy).in(kSettings),
      support::field("mine_first", &Config::mine_first, support::Omit::Always),
      support::field("max_jobs", &Config::max_jobs).in(kSettings),
      support::field("pause_when_busy", &Config::pause_when_busy).in(kSettings),
      support::field("busy_util_pct", &Config::busy_util_pct).in(kSettings),
      support::field("history_max", &Config::history_max),
      support::field("auto_update", &Config::auto_update).in(kSettings),
      support::field("text_ctx_max", &Config::text_ctx_max).in(kSettings),
      support::field("text_tokens_max", &Config::text_tokens_max).in(kSettings),
      support::field("text_seconds_max", &Config::text_seconds_max).in(kSettings),
      support::field("visibility", &Config::visibility),
      support::field("duzerize_shared", &Config::duzerize_shared),
      support::field("refused_words", &Config::refused_words).in(kSettings),
      support::field("token", &Config::token, support::Omit::Empty),
      support::field("worker_id", &Config::worker_id, support::Omit::Empty),
      support::field("owner", &Config::owner, support::Omit::Empty)};
};

// The data folder: BRISVANE_WORKER_DIR when set and not empty, else the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) joined with "Brisvane".
Result<std::filesystem::path> Dir();
Result<std::filesystem::path> Path();  // Dir() / "worker.json"

// Pins the site address for every build version other than "dev".
void Pin(const std::string& version);
bool pinned();

// Always gives a usable record; the error (if any) is shown as the configuration error.
struct Loaded {
  Config cfg;
  std::optional<Error> err;
};
Loaded Load();
// Load's reading of the file's text (path names the file in messages): decoding over the
// defaults, the migrations, the pinned site address and validation.
Loaded Decode(std::string_view text, const std::filesystem::path& path);

// Validates and writes worker.json whole. Nothing is written on a validation error.
Result<> Save(Config cfg);

// Whether kind has a model-choice list (text: ollama_models, textures: sdxl_models).
bool hasModelChoice(const std::string& kind);

// True when the address parses, has a host, no user information, and uses the secure
// scheme, or the plain scheme on 127.0.0.1, localhost or ::1.
bool secureURL(const std::string& address, const std::string& secure, const std::string& plain);
bool validHHMM(const std::string& text);

// JSON as written in worker.json (field order; token kept). The view blanks the token.
// Reading throws support::JsonTypeError on a wrong type.
support::Json toJson(const Config& c);
void fromJson(const support::Json& j, Config& c);
void fromJson(const support::Json& j, Slot& s);
void fromJson(const support::Json& j, Visibility& v);
void fromJson(const support::Json& j, TextLimits& t);
support::Json toJson(const Visibility& v);
support::Json toJson(const TextLimits& t);

}  // namespace brisvane::config
