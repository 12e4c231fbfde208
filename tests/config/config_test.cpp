/*
 * Checks the worker's settings file, worker.json: what loading gives, what saving writes, which
 * values are accepted and where the file lives. The fixture's tests work in a temporary data
 * folder, where they write raw text, load it into a record with an optional error, and save
 * records back. The rule tests need no folder and work on records in memory. The pinned version is
 * shared by the whole process, so the fixture sets it back after each test, or later ones would
 * see their addresses replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "testsupport/tempdir.hpp"

#ifdef _WIN32
#include "support/win.hpp"
#endif

using namespace brisvane;
using config::Config;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // While this member lives, config::Dir() gives its folder, so Load and Save stay away from the
  // real settings of whoever runs the tests.
  testsupport::TempDataDir dir;
  // Writes the text as it is, past the checks of config::Save, so that broken and older files can
  // be tried. A second call replaces the first text.
  void write(const std::string& text) {
    std::ofstream(dir.path() / "worker.json") << text;
  }
  // Two layers are unwrapped without a check, so the file must exist and be readable when this is
  // called.
  std::string file() { return **support::readFile(dir.path() / "worker.json"); }
  void TearDown() override { config::Pin("dev"); }
};

// A missing file is an ordinary first start, not an error, and loading must not create the file.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto l = config::Load();
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.cfg, Config{});
  EXPECT_TRUE(l.cfg.exposed.empty());
  EXPECT_EQ(l.cfg.server_url, config::builtinSiteURL());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker.json"));
}

TEST_F(ConfigTest, RepairsZeroTextLimitsAndKeepsOtherDefaults) {
  // A zero limit and a null list are replaced by their defaults, and an unknown member is ignored,
  // so the record equals a fresh one.
  write(R"({"text_ctx_max": 0, "exposed": null, "unknown": [1]})");
  auto l = config::Load();
  EXPECT_FALSE(l.err) << l.err->msg;
  EXPECT_EQ(l.cfg, Config{});
}

TEST_F(ConfigTest, BadFilesGiveDefaultsAndAnError) {
  // One member of the wrong type spoils the whole file: in the last text the valid lang does not
  // save the record from going back to defaults.
  for (std::string bad : {"{not json", "[1,2]", R"({"max_jobs": "two"})", R"({"lang": "fr-CA", "exposed": [true]})"}) {
    write(bad);
    auto l = config::Load();
    ASSERT_TRUE(l.err) << bad;
    // Searching backwards from position 0 can match at the very start alone, so this requires the
    // message to begin with the file's path.
    EXPECT_EQ(l.err->msg.rfind((dir.path() / "worker.json").string() + " : ", 0), 0u) << l.err->msg;
    EXPECT_EQ(l.cfg, Config{}) << bad;
  }
  // Invalid values keep the loaded record and report the first broken rule.
  write(R"({"max_jobs": 9, "lang": "en"})");
  auto l = config::Load();
  ASSERT_TRUE(l.err);
  EXPECT_EQ(l.err->msg, "max_jobs : 9 (1 à 8)");
  // The value 9 stays in the record although the limit is 8, so a caller must look at the error
  // before using what was loaded.
  EXPECT_EQ(l.cfg.max_jobs, 9);
  EXPECT_EQ(l.cfg.lang, "en");
}

TEST_F(ConfigTest, RefusedWordsAreKeptAndOptional) {
  write(R"({"lang": "en"})");  // a file from before the list
  auto l = config::Load();
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.cfg.refused_words.empty());
  l.cfg.refused_words = {"dark elf", "Ça"};
  ASSERT_TRUE(config::Save(l.cfg));
  // The words are written in the order given, two to four spaces in, and with accented letters as
  // plain UTF-8, not escaped.
  EXPECT_NE(file().find("\"refused_words\": [\n    \"dark elf\",\n    \"Ça\"\n  ]"), std::string::npos) << file();
  EXPECT_EQ(config::Load().cfg.refused_words, (std::vector<std::string>{"dark elf", "Ça"}));
  write(R"({"refused_words": null})");
  EXPECT_TRUE(config::Load().cfg.refused_words.empty());
}

// The settings of the owner's machine: defaults for a file from before them, and a round trip.
TEST_F(ConfigTest, TheMachineFirstSettingsRoundTripAndDefault) {
  write(R"({"lang": "en", "paused": true})");
  auto l = config::Load();
  ASSERT_FALSE(l.err) << l.err->msg;
  EXPECT_TRUE(l.cfg.free_vram);
  EXPECT_EQ(l.cfg.max_gpu_temp, 83);
  EXPECT_EQ(l.cfg.away_only, 0);
  EXPECT_FALSE(l.cfg.away_stop_jobs);
  EXPECT_TRUE(l.cfg.snooze_until.empty());
  EXPECT_FALSE(l.cfg.snoozeEnd());
  ASSERT_TRUE(config::Save(l.cfg));
  EXPECT_EQ(file().find("snooze_until"), std::string::npos) << file();  // absent when none

  l.cfg.free_vram = false;
  // Zero is a valid setting here, although the other accepted temperatures start at 50.
  l.cfg.max_gpu_temp = 0;
  l.cfg.away_only = 5;
  l.cfg.away_stop_jobs = true;
  // The text is kept as written, with its offset, while snoozeEnd gives the instant: 08:00 at five
  // hours behind UTC is 13:00 UTC.
  l.cfg.snooze_until = "2027-01-04T08:00:00-05:00";
  ASSERT_TRUE(config::Save(l.cfg));
  auto back = config::Load();
  ASSERT_FALSE(back.err) << back.err->msg;
  EXPECT_EQ(back.cfg, l.cfg);
  EXPECT_EQ(back.cfg.snoozeEnd(), support::parseTime("2027-01-04T13:00:00Z"));
}

// An old file holds a yes or no where there are now three policies: false becomes public and true
// becomes mine_first. A job_policy in the file wins over the old member, whichever of the two
// comes first.
TEST_F(ConfigTest, MineFirstMigration) {
  struct Case {
    std::string file, policy;
  } cases[] = {
      {R"({"mine_first": false})", "public"},
      {R"({"mine_first": true})", "mine_first"},
      {R"({"mine_first": false, "job_policy": "mine_only"})", "mine_only"},
      {R"({"job_policy": "mine_first", "mine_first": false})", "mine_first"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto l = config::Load();
    EXPECT_FALSE(l.err);
    EXPECT_EQ(l.cfg.job_policy, c.policy) << c.file;
    // The old member is cleared on loading, so it cannot be applied again after the owner changes
    // the policy.
    EXPECT_FALSE(l.cfg.mine_first);
    ASSERT_TRUE(config::Save(l.cfg));
    // The closing quote and colon in the searched text make it match a member's name. Without them
    // the value in "job_policy": "mine_first" would match as well.
    EXPECT_EQ(file().find("mine_first\":"), std::string::npos);
  }
}

TEST_F(ConfigTest, PinnedBuildForcesTheSiteAddress) {
  write(R"({"server_url": "https://other.example", "hub_url": "wss://hub.example/ws"})");
  // Under "dev" both addresses are taken from the file, which sets the ground for the same load
  // with a pinned version.
  auto l = config::Load();
  EXPECT_EQ(l.cfg.server_url, "https://other.example");
  EXPECT_EQ(l.cfg.hub_url, "wss://hub.example/ws");

  std::vector<std::string> logged;
  // The sink captures a local list, so the former one is put back right after the load and before
  // the checks.
  auto old = support::setLogSink([&](std::string_view s) { logged.emplace_back(s); });
  config::Pin("1.2.3");
  l = config::Load();
  support::setLogSink(old);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.cfg.server_url, config::builtinSiteURL());
  EXPECT_EQ(l.cfg.hub_url, "");
  // Two addresses were set aside, but a single line is logged.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("adresse du serveur ignorée, ce client ne sert que " + config::builtinSiteURL()),
            std::string::npos);

  Config c;
  c.server_url = "http://127.0.0.1:9";
  // Saving succeeds with another address in the record, but what is loaded afterwards has the
  // built-in one.
  ASSERT_TRUE(config::Save(c));
  EXPECT_FALSE(config::Load().cfg.server_url != config::builtinSiteURL());
  EXPECT_EQ(c.server_url, "http://127.0.0.1:9");  // the caller's record is untouched
}

TEST(ConfigRules, SecureURL) {
  struct Case {
    std::string url;
    bool site, hub;
  } cases[] = {
      {"https://brisvane.example", true, false},
      {"http://127.0.0.1:8080", true, false},
      {"http://localhost", true, false},
      {"http://[::1]:80/x", true, false},
      {"http://example.com", false, false},
      {"http://127.0.0.2", false, false},
      {"https://user:pw@example.com", false, false},
      {"https://@example.com", false, false},
      {"https://", false, false},
      {"https:example.com", false, false},
      {"wss://hub.example/ws", false, true},
      {"ws://localhost:1234/ws", false, true},
      {"ws://hub.example", false, false},
      {"https://exa mple.com", false, false},
      {"https://example.com:80x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::secureURL(c.url, "https", "http"), c.site) << c.url;
    EXPECT_EQ(config::secureURL(c.url, "wss", "ws"), c.hub) << c.url;
  }
}

// Validation stops at the first broken rule, so the order of the checks can be seen: with both
// lang and max_jobs wrong, lang is reported, and comfy_url comes before ollama_url.
TEST(ConfigRules, ValidateMessagesInOrder) {
  // Some rules depend on others. A working memory of 8192 is valid by itself, but the default of
  // 16384 tokens then exceeds it, so the message names text_tokens_max. Schedule entries are
  // checked one after the other, and within an entry the hours before the days: day 7 in the first
  // entry hides the bad hours of the second, but day 9 beside "x-y" is reported as bad hours.
  struct Case {
    std::function<void(Config&)> edit;
    std::string msg;
  } cases[] = {
      {[](Config& c) { c.lang = "fr"; }, "lang : \"fr\" (fr-CA, fr-FR ou en)"},
      {[](Config& c) { c.lang = "FR-ca"; c.max_jobs = 0; }, "lang : \"FR-ca\" (fr-CA, fr-FR ou en)"},
      {[](Config& c) { c.ollama_url = "127.0.0.1:11434"; }, "adresse invalide : \"127.0.0.1:11434\""},
      {[](Config& c) { c.comfy_url = "ftp://x"; c.ollama_url = "y"; }, "adresse invalide : \"ftp://x\""},
      {[](Config& c) { c.server_url = "http://example.com"; },
       "server_url : \"http://example.com\" (https://, ou http:// en local seulement)"},
      {[](Config& c) { c.hub_url = "ws://example.com"; },
       "hub_url : \"ws://example.com\" (wss://, ou ws:// en local seulement)"},
      {[](Config& c) { c.job_policy = "all"; }, "job_policy : \"all\" (public, mine_first ou mine_only)"},
      {[](Config& c) { c.max_jobs = 0; }, "max_jobs : 0 (1 à 8)"},
      {[](Config& c) { c.max_jobs = 9; }, "max_jobs : 9 (1 à 8)"},
      {[](Config& c) { c.busy_util_pct = 0; }, "busy_util_pct : 1 à 100 ; history_max : 0 ou plus"},
      {[](Config& c) { c.history_max = -1; }, "busy_util_pct : 1 à 100 ; history_max : 0 ou plus"},
      {[](Config& c) { c.text_ctx_max = 1000; }, "text_ctx_max : 1000 (4096, 8192, 16384 ou 32768)"},
      {[](Config& c) { c.text_ctx_max = 8192; }, "text_tokens_max : 16384 (1024 à la mémoire de travail)"},
      {[](Config& c) { c.text_tokens_max = 1023; }, "text_tokens_max : 1023 (1024 à la mémoire de travail)"},
      {[](Config& c) { c.text_seconds_max = 59; }, "text_seconds_max : 59 (60 à 3600)"},
      {[](Config& c) { c.schedule = {{{1}, "7:30", "09:00"}}; }, "plage horaire invalide : 7:30-09:00"},
      {[](Config& c) { c.schedule = {{{1}, "08:00", "24:01"}}; }, "plage horaire invalide : 08:00-24:01"},
      {[](Config& c) { c.schedule = {{{7}, "08:00", "09:00"}, {{1}, "x", "y"}}; }, "jour invalide : 7"},
      {[](Config& c) { c.schedule = {{{1}, "08:00", "09:00"}, {{9}, "x", "y"}}; }, "plage horaire invalide : x-y"},
      {[](Config& c) { c.schedule = {{{-1}, "22:00", "06:00"}}; }, "jour invalide : -1"},
      {[](Config& c) { c.max_gpu_temp = 49; }, "max_gpu_temp : 49 (0, ou 50 à 105)"},
      {[](Config& c) { c.max_gpu_temp = -1; }, "max_gpu_temp : -1 (0, ou 50 à 105)"},
      {[](Config& c) { c.away_only = 241; }, "away_only : 241 (0 à 240)"},
      {[](Config& c) { c.snooze_until = "08:00"; }, "snooze_until : \"08:00\" (une heure RFC 3339)"},
  };
  for (const auto& c : cases) {
    // Each edit starts from a fresh default record, which is itself valid, so the message can come
    // from that edit alone.
    Config cfg;
    c.edit(cfg);
    auto r = cfg.Validate();
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().msg, c.msg);
  }
  Config ok;
  ok.history_max = 0;
  // A range may end before it starts, which takes it past midnight, and may end at 24:00. Days go
  // from 0 to 6.
  ok.schedule = {{{5}, "22:00", "06:00"}, {{0, 6}, "08:00", "24:00"}};
  ok.hub_url = "ws://127.0.0.1:9/ws";
  EXPECT_TRUE(ok.Validate());
}

TEST(ConfigRules, ValidHHMM) {
  // Both parts need two digits, and 24:00 is the one time accepted in hour 24.
  for (auto t : {"00:00", "24:00", "23:59", "07:30"}) EXPECT_TRUE(config::validHHMM(t)) << t;
  for (auto t : {"24:01", "7:30", "25:00", "12:60", "12-00", "ab:cd", "12:000", ""}) EXPECT_FALSE(config::validHHMM(t)) << t;
}

TEST(ConfigRules, ModelChoice) {
  Config c;
  ASSERT_TRUE(c.SetModel("text", "b", true));
  ASSERT_TRUE(c.SetModel("text", "a", true));
  // Choosing "b" a second time succeeds without adding it twice, and the list is kept sorted
  // whatever the order of the calls.
  ASSERT_TRUE(c.SetModel("text", "b", true));
  EXPECT_EQ(c.ollama_models, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.SetModel("text", "a", false));
  EXPECT_EQ(c.ollama_models, (std::vector<std::string>{"b"}));
  ASSERT_TRUE(c.SetModel("textures", "x.safetensors", true));
  EXPECT_EQ(c.sdxl_models, (std::vector<std::string>{"x.safetensors"}));
  auto r = c.SetModel("audio", "m", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "pas de choix de modèles pour audio");

  std::vector<std::string> installed{"c", "b", "b", "z"};
  // Audio has no choice of models, so the installed list comes back as it is, with its order and
  // its duplicates.
  EXPECT_EQ(c.LentModels("audio", installed), installed);
  c.ollama_models = {"b", "c", "missing"};
  // The installed models are filtered by the choice and sorted: "z" was not chosen and "missing"
  // is not installed, while the installed "b" stays twice.
  EXPECT_EQ(c.LentModels("text", installed), (std::vector<std::string>{"b", "b", "c"}));
  c.ollama_models.clear();
  // An empty choice lends nothing. It does not mean all the models.
  EXPECT_TRUE(c.LentModels("text", installed).empty());
  EXPECT_EQ(c.textLimits(), (config::TextLimits{16384, 16384, 900}));
}

TEST_F(ConfigTest, SaveWritesSortedIndentedFileAndRoundTrips) {
  Config c;
  c.exposed = {{"textures", true}, {"audio", false}, {"text", true}};
  c.ollama_models = {"qwen", "llama"};
  c.schedule = {{{1, 2}, "08:00", "17:00"}};
  c.token = "secret-token";
  // This is 2 to the power 53 plus 1, the first whole number that a double cannot hold. Passing it
  // through one would change the last digit to 2.
  c.worker_id = 9007199254740993LL;
  c.owner = "Ann";
  ASSERT_TRUE(config::Save(c));
  std::string text = file();
  EXPECT_EQ(text.back(), '\n');
  // The members follow a fixed order that starts with lang, not the alphabet, while the names
  // inside exposed and the chosen models are sorted.
  EXPECT_EQ(text.rfind("{\n  \"lang\": \"fr-CA\",\n  \"comfy_url\"", 0), 0u) << text;
  EXPECT_LT(text.find("\"audio\""), text.find("\"text\""));
  EXPECT_LT(text.find("\"llama\""), text.find("\"qwen\""));
  EXPECT_EQ(text.find("hub_url"), std::string::npos);
  EXPECT_NE(text.find("\"worker_id\": 9007199254740993"), std::string::npos);
  auto l = config::Load();
  EXPECT_FALSE(l.err);
  // Saving sorted the models in the file but not in the caller's record, so the expected record is
  // put in that order before the comparison.
  c.ollama_models = {"llama", "qwen"};
  EXPECT_EQ(l.cfg, c);

  // Empty credentials are left out; a failed validation writes nothing.
  Config bad = c;
  bad.max_jobs = 0;
  EXPECT_FALSE(config::Save(bad));
  EXPECT_EQ(file(), text);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  Config c;
  ASSERT_TRUE(config::Save(c));
  std::string before = file();
#ifdef _WIN32
  // Another program holding worker.json open without sharing its deletion (a scanner, a
  // backup) makes the replacement fail.
  const HANDLE held = ::CreateFileW((dir.path() / "worker.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
  // A data folder that others may write into is refused (by root too).
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
#endif
  // The record must differ from the saved one, or an overwritten file would look the same as an
  // untouched one in the last check.
  c.paused = true;
  auto r = config::Save(c);
  EXPECT_FALSE(r);
#ifdef _WIN32
  ::CloseHandle(held);
#else
  EXPECT_EQ(r.error().code, "unsafe");
  // The message must tell the owner the command that makes the folder acceptable again.
  EXPECT_NE(r.error().msg.find("chmod 700"), std::string::npos) << r.error().msg;
#endif
  EXPECT_EQ(file(), before);
}

TEST_F(ConfigTest, DataFolderFromEnvironment) {
  EXPECT_EQ(*config::Dir(), dir.path());
  // The variable that names the folder directly is emptied, so that Dir() has to work it out from
  // the system's own variables.
  testsupport::ScopedEnv unset("BRISVANE_WORKER_DIR", "");
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
#ifdef _WIN32
  // The user's roaming application data; Unix variables that Wine passes through count for nothing.
  auto appdata = support::configHome();
  ASSERT_TRUE(appdata);
  EXPECT_EQ(*config::Dir(), *appdata / "Brisvane");
  EXPECT_EQ(appdata->filename(), "Roaming");
#else
  // XDG_CONFIG_HOME comes first when it is set, and .config in the home folder is used once it is
  // emptied.
  EXPECT_EQ(*config::Dir(), std::filesystem::path("/xdg/Brisvane"));
  testsupport::ScopedEnv noxdg("XDG_CONFIG_HOME", "");
  testsupport::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(*config::Dir(), std::filesystem::path("/home/u/.config/Brisvane"));
#endif
}

}  // namespace
