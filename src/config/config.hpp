#pragma once
// The worker's only settings file, worker.json, and the record it holds.
#include <array>
#include <chrono>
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
  using Self = Slot;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(days), BRISVANE_FIELD(start), BRISVANE_FIELD(end)};
};

struct Visibility {
  bool owner = true;
  bool gpu = true;
  bool models = false;
  bool state = true;
  bool operator==(const Visibility&) const = default;
  using Self = Visibility;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(owner), BRISVANE_FIELD(gpu), BRISVANE_FIELD(models), BRISVANE_FIELD(state)};
};

struct TextLimits {
  int max_ctx = 0;
  int max_tokens = 0;
  int max_seconds = 0;
  bool operator==(const TextLimits&) const = default;
  using Self = TextLimits;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(max_ctx), BRISVANE_FIELD(max_tokens), BRISVANE_FIELD(max_seconds)};
};

// The group of the fields the window's settings form saves as a whole (support::copyGroup):
// a field marked .in(kSettings) is read from the form, written to worker.json and shown.
// The snapshot lists them with their kinds of value ("settings"): the page makes a control
// for a plain one (bool, number, text, list of texts) its markup lacks, labelled with the
// catalog's ui.<name> and, when there is one, ui.<name>.help.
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
  bool free_vram = true;     // unload ComfyUI's and Ollama's models once lending stops
  std::string snooze_until;  // RFC 3339; a pause that ends by itself then (empty: none)
  int max_gpu_temp = 83;     // °C above which no job is taken (0: no limit)
  int away_only = 0;         // lend only after this many minutes without input (0: always)
  bool away_stop_jobs = false;  // input cancels the running jobs (with away_only)
  std::string token;
  std::int64_t worker_id = 0;
  std::string owner;

  bool operator==(const Config&) const = default;

  bool linked() const { return !token.empty(); }
  Result<> Validate() const;
  Result<> SetModel(const std::string& kind, const std::string& model, bool on);
  std::vector<std::string> LentModels(const std::string& kind, const std::vector<std::string>& installed) const;
  TextLimits textLimits() const { return {text_ctx_max, text_tokens_max, text_seconds_max}; }
  // The end of the snooze, when one is set and reads.
  std::optional<std::chrono::system_clock::time_point> snoozeEnd() const;

  using Self = Config;
  // worker.json in field order; the token is kept (the window's view blanks it).
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(lang), BRISVANE_FIELD(comfy_url).in(kSettings), BRISVANE_FIELD(ollama_url).in(kSettings),
      BRISVANE_FIELD(server_url), BRISVANE_FIELD(hub_url, Empty), BRISVANE_FIELD(exposed),
      BRISVANE_FIELD(ollama_models), BRISVANE_FIELD(sdxl_models), BRISVANE_FIELD(autostart).in(kSettings),
      BRISVANE_FIELD(start_silent).in(kSettings), BRISVANE_FIELD(paused),
      BRISVANE_FIELD(schedule).in(kSettings), BRISVANE_FIELD(job_policy).in(kSettings),
      BRISVANE_FIELD(mine_first, Always), BRISVANE_FIELD(max_jobs).in(kSettings),
      BRISVANE_FIELD(pause_when_busy).in(kSettings), BRISVANE_FIELD(busy_util_pct).in(kSettings),
      BRISVANE_FIELD(history_max), BRISVANE_FIELD(auto_update).in(kSettings),
      BRISVANE_FIELD(text_ctx_max).in(kSettings), BRISVANE_FIELD(text_tokens_max).in(kSettings),
      BRISVANE_FIELD(text_seconds_max).in(kSettings), BRISVANE_FIELD(visibility),
      BRISVANE_FIELD(duzerize_shared), BRISVANE_FIELD(refused_words).in(kSettings),
      BRISVANE_FIELD(free_vram).in(kSettings), BRISVANE_FIELD(snooze_until, Empty),
      BRISVANE_FIELD(max_gpu_temp).in(kSettings), BRISVANE_FIELD(away_only).in(kSettings),
      BRISVANE_FIELD(away_stop_jobs).in(kSettings),
      BRISVANE_FIELD(token, Empty), BRISVANE_FIELD(worker_id, Empty),
      BRISVANE_FIELD(owner, Empty)};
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
