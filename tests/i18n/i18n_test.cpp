/*
 * Checks the embedded text catalogs and the code that loads and fills them. The tests go from the
 * files as embedded, through the keys the program asks for, to loading, placeholders and finally
 * the wording itself. fr-CA and en are full catalogs, while fr-FR is a short overlay applied to
 * fr-CA, so tests on raw files compare the first two and tests through Load see finished texts.
 * Expected keys come partly from lists written here, partly from the program's name tables and the
 * settings page, so a value added there without its text fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/history.hpp"
#include "config/config.hpp"
#include "detect/report.hpp"
#include "hubconn/hubconn.hpp"
#include "hubconn/names.hpp"
#include "i18n/i18n.hpp"
#include "jobs/names.hpp"
#include "link/names.hpp"
#include "state/state.hpp"

using namespace brisvane;
using i18n::Catalog;
using i18n::Texts;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::vector<std::string> kFiles{"fr-CA", "en", "fr-FR"};

// Decodes one file alone, with no fallback or overlay: raw("fr-FR") holds its single replacement
// entry, where Load gives a full catalog. A file that fails to decode marks the test failed and
// yields empty texts, so the caller still runs on.
Texts raw(const std::string& lang) {
  auto t = i18n::decode(lang, i18n::embeddedFile("locales/" + lang + ".json"));
  EXPECT_TRUE(t) << t.error().msg;
  return t ? *t : Texts{};
}

std::set<std::string> keysOf(const Texts& t) {
  std::set<std::string> s;
  for (const auto& [k, v] : t) s.insert(k);
  return s;
}

// The search resumes after the inserted text, so a replacement containing the word is not replaced
// again. The word sought must not be empty: it would match at each step while the string grew as
// fast as the search advanced, and the loop would not end.
std::string replaceWord(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The settings the page makes a control for, labelled ui.<name>: the plain ones (not of
// kind "other") its markup names no control after.
std::vector<std::string> madeSettings() {
  std::ifstream in(std::string(BRISVANE_SOURCE_DIR) + "/frontend/index.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string page = ss.str();
  // A page that could not be read is an empty string, in which no setting would be found, so all
  // the plain ones would be returned. This check reports that case directly.
  EXPECT_NE(page.find("id=\"settings-more\""), std::string::npos);
  std::vector<std::string> out;
  // A key is looked for with its closing quote, so a setting whose name merely begins another
  // one's is not taken as present.
  for (const auto& m : support::groupMembers<config::Config, config::kSettings>())
    if (m.kind != "other" && page.find("name=\"" + std::string(m.key) + "\"") == std::string::npos)
      out.emplace_back(m.key);
  return out;
}

// ---- The embedded catalogs --------------------------------------------------------

TEST(Embedded, FilesAreTheOnesInTheSourceTree) {
  for (const auto& lang : kFiles) {
    std::string name = "locales/" + lang + ".json";
    // Binary mode keeps line endings as they are on disk, as the comparison is byte for byte.
    std::ifstream in(std::string(BRISVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(i18n::embeddedFile(name), ss.str()) << name;
  }
  EXPECT_TRUE(i18n::embeddedFile("locales/de.json").empty());
}

TEST(Catalogs, CanadianFrenchAndEnglishHoldTheSameKeys) {
  // fr-FR stays out, since its file holds replacements rather than a full set of keys.
  EXPECT_EQ(keysOf(raw("fr-CA")), keysOf(raw("en")));
}

// The keys the window and the tray look up by name.
TEST(Catalogs, HoldExactlyTheKeysTheProgramUses) {
  // Each entry stands for group.name, so app with title gives app.title, and a name may itself
  // hold dots, as in state with ready.help. A key written here must exist in the catalog, and a
  // catalog key must be written here or come from a setting.
  const std::map<std::string, std::vector<std::string>> groups{
      {"app", {"title"}},
      {"cli", {"diagnostics_written", "not_running", "state", "hub", "jobs", "jobs_none", "link_open", "link_wait", "open", "tunnel",
               "snooze_for", "snooze_until"}},
      {"cap", {"textures", "objects3d", "bg_removal", "retexture", "audio", "text", "vision"}},
      {"state",
       {"ready", "paused", "schedule", "busy", "nothing", "ready.help", "paused.help", "schedule.help",
        "busy.help", "nothing.help", "updating", "updating.help", "snoozed", "snoozed.help", "hot", "hot.help",
        "present", "present.help"}},
      {"tray", {"open", "pause", "resume", "quit", "jobs", "snooze"}},
      {"ui",
       {"loading", "pause", "resume", "refresh", "site", "resources", "gpu_none", "vram", "util", "apps",
        "apps_none", "ok", "ko", "version", "address", "lend", "lend.help", "available", "unavailable",
        "missing", "missing_help", "missing_head", "models", "optional", "optional_absent", "optional_how",
        "duzerize_own", "duzerize_license", "duzerize_read", "ollama_models", "vision", "settings",
        "autostart", "autostart.session", "start_silent", "max_jobs", "pause_busy", "busy_pct", "busy_help", "text.title",
        "text.help", "text.ctx", "text.vram", "text.vram_none", "text.tokens", "text.minutes", "schedule",
        "schedule.none", "schedule.add", "schedule.remove", "schedule.days", "refused", "refused.help", "from", "to", "saved", "error",
        "accounts", "history", "history.none", "lang", "theme_dark", "theme_light", "config_file", "quit",
        "close_hint", "autosave", "hint.lend", "hint.autostart", "hint.autostart.session", "hint.slots", "hint.always", "hint.jobs",
        "auto_update", "update_available", "history.help", "hint.hist_running", "hint.hist", "sdxl_models",
        "hint.acc", "hint.acc_all", "history.clear", "history.clear_confirm", "session_ended",
        "session_ended.help", "diagnostics", "chart.title", "chart.jobs", "chart.gpu",
        "chart.words", "chart.empty", "snooze", "snooze.1h", "snooze.3h", "snooze.until", "snooze.go", "temp",
        "freed", "freed.pending", "rest", "free_vram", "free_vram.help", "max_gpu_temp", "max_gpu_temp.value",
        "max_gpu_temp.help", "away_only", "away_only.value", "minutes", "away_only.help", "away_only.unavailable",
        "away_stop_jobs"}},
      {"engine", {"trellis2", "pixal3d", "duzerize"}},
      {"opt", {"sv3d"}},
      {"day", {"0", "1", "2", "3", "4", "5", "6"}},
      {"lang", {"fr-CA", "fr-FR", "en"}},
      {"link",
       {"none", "start", "code_help", "reopen", "cancel", "expired", "revoked", "linked", "state.connecting",
        "state.online", "state.offline", "state.suspended", "state.outdated", "state.revoked",
        "help.suspended", "help.outdated", "open_site", "unlink", "unlink_confirm", "retry"}},
      {"vis", {"title", "help", "owner", "gpu", "models", "state"}},
      {"policy",
       {"title", "public", "mine_first", "mine_only", "public.help", "mine_first.help", "mine_only.help",
        "allowed", "public.help_list", "mine_first.help_list"}},
      {"upd", {"downloading", "restarting", "failed", "install", "waiting"}},
      {"job",
       {"running", "done", "failed", "canceled", "step.loading", "step.generating", "step.image",
        "step.detail", "step.seams", "step.upload", "step.download", "step.cutout", "step.sound",
        "step.prepare", "step.shape", "step.mesh", "step.paint", "step.views", "step.colors", "by",
        "by_me", "refused", "owner_back"}},
      {"acc",
       {"add_label", "add", "add_help", "unlinked", "loading", "help_empty", "help_list", "kind.pseudo",
        "kind.email", "remove", "remove_name", "remove_confirm", "added", "err.empty", "err.email",
        "err.pseudo", "err.self", "err.dup", "err.full", "err.rate", "err.action", "err.network"}},
  };
  std::set<std::string> want;
  for (const auto& [group, names] : groups)
    for (const auto& n : names) EXPECT_TRUE(want.insert(group + "." + n).second) << "listed twice: " << n;
  // Counted before the settings' labels are added, so it covers the names written above and must
  // change with them.
  EXPECT_EQ(want.size(), 255u);
  // The labels of the controls the page makes for settings, and their help when given.
  const std::set<std::string> frKeys = keysOf(raw("fr-CA"));
  // A label is required for each of these settings, but a help text is only expected when the
  // French catalog has one. English is held to the same by the test that compares the two key
  // sets.
  for (const auto& name : madeSettings()) {
    want.insert("ui." + name);
    if (frKeys.count("ui." + name + ".help")) want.insert("ui." + name + ".help");
  }
  EXPECT_EQ(keysOf(raw("fr-CA")), want);
}

// Keys built at run time from a value: every value that can reach one has its text.
TEST(Catalogs, RunTimeKeyFamiliesAreComplete) {
  std::vector<std::string> keys;
  // Joins prefix, value and suffix: "policy.", "public" and ".help_list" give
  // policy.public.help_list. Most calls pass the program's own tables, so a value added to one of
  // those is looked up here with no edit to this test.
  auto add = [&](std::string_view prefix, const auto& values, std::string_view suffix = "") {
    for (const auto& v : values) keys.push_back(std::string(prefix) + std::string(v) + std::string(suffix));
  };
  using sv = std::string_view;
  // Every reason but the empty one before the first evaluation; "updating" included, which
  // the announcement says instead of the verdict while an update installs.
  std::vector<sv> reasons(state::kReasonNames.begin() + 1, state::kReasonNames.end());
  add("state.", reasons);
  add("state.", reasons, ".help");
  // Jobs run for every announced capability, "vision" included.
  std::vector<sv> caps(detect::kCapabilityIDs.begin(), detect::kCapabilityIDs.end());
  caps.push_back("vision");
  add("cap.", caps);
  // Every state but the empty one of no connection.
  add("link.state.", std::vector<sv>(hubconn::kStateNames.begin() + 1, hubconn::kStateNames.end()));
  add("link.help.", hubconn::kStatesWithHelp);
  add("job.", agent::kJobStatusNames);
  add("job.step.", jobs::kSteps);
  add("acc.kind.", link::kEntryKinds);
  // "network": the list could not be read; "empty": nothing was typed.
  std::vector<sv> codes(link::kRefusalCodes.begin(), link::kRefusalCodes.end());
  codes.push_back("network");
  codes.push_back("empty");
  add("acc.err.", codes);
  add("policy.", config::kPolicies);
  add("policy.", config::kPolicies, ".help");
  add("policy.", std::array<sv, 2>{"public", "mine_first"}, ".help_list");
  // Day numbers start on Sunday: day.0 is "dim" in French and "Sun" in English.
  add("day.", std::array<sv, 7>{"0", "1", "2", "3", "4", "5", "6"});
  add("lang.", config::kLangs);
  add("opt.", std::array<sv, 1>{"sv3d"});
  add("engine.", jobs::kEngines3D);
  add("engine.", jobs::kColouringModels);
  for (const auto& name : madeSettings()) keys.push_back("ui." + name);

  for (auto lang : config::kLangs) {
    Catalog c = i18n::Load(lang);
    // Load falls back to fr-CA for a code it does not know, so without this check such a language
    // would pass on the Canadian French texts.
    ASSERT_EQ(c.lang, lang);
    for (const auto& k : keys) EXPECT_TRUE(c.has(k)) << lang << " lacks " << k;
  }
}

// ---- Load ---------------------------------------------------------------------------

TEST(Load, GivesTheLanguageAndItsCatalog) {
  const Texts frCA = raw("fr-CA");
  const struct {
    std::string asked, lang;
  } cases[] = {
      {"fr-CA", "fr-CA"}, {"en", "en"},    {"fr-FR", "fr-FR"}, {"", "fr-CA"},
      {"de", "fr-CA"},    {"EN", "fr-CA"}, {"fr", "fr-CA"},    {"fr-fr", "fr-CA"},
  };
  // A code has to match exactly, case and region included: EN, fr and fr-fr get fr-CA just as de
  // does. The texts are compared too, because a right lang with another language's texts would
  // otherwise go unseen; fr-FR, built from an overlay, has its own test.
  for (const auto& c : cases) {
    Catalog got = i18n::Load(c.asked);
    EXPECT_EQ(got.lang, c.lang) << "asked " << c.asked;
    if (c.lang == "fr-CA") {
      EXPECT_EQ(got.texts, frCA) << "asked " << c.asked;
    }
    if (c.lang == "en") {
      EXPECT_EQ(got.texts, raw("en"));
    }
  }
}

TEST(Load, FranceFrenchSaysEmailWhereCanadianFrenchSaysCourriel) {
  Catalog ca = i18n::Load("fr-CA");
  Catalog fr = i18n::Load("fr-FR");
  EXPECT_EQ(ca.T("acc.err.email"), "Cette adresse courriel n’est pas valide.");
  EXPECT_EQ(fr.T("acc.err.email"), "Cette adresse e-mail n’est pas valide.");
  // The entry is an instruction to the loader, so it must not surface as a text.
  EXPECT_FALSE(fr.has("_replace:courriel"));
  EXPECT_EQ(keysOf(fr.texts), keysOf(ca.texts));
  // Each expected text is rebuilt from the Canadian one with the local replaceWord, so the loader
  // is not checked against itself. The count matters because, if no text held the word, each
  // comparison would pass without a replacement having been made.
  int changed = 0;
  for (const auto& [k, text] : ca.texts) {
    EXPECT_EQ(fr.texts[k], replaceWord(text, "courriel", "e-mail")) << k;
    changed += fr.texts[k] != text;
  }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(raw("fr-FR"), (Texts{{"_replace:courriel", "e-mail"}}));
}

TEST(Load, OverlayReplacesWordsThenCopiesItsOtherEntries) {
  std::map<std::string, std::string> files{
      {"locales/fr-CA.json",
       R"({"a": "abcab", "b": "aaa", "c": "un courriel", "d": "gardé", "e": "xy"})"},
      {"locales/fr-FR.json",
       R"({"_replace:ab": "X", "_replace:abc": "Y", "_replace:a": "aa", "_replace:": "!",
           "_replace:x": "y", "_replace:y": "z", "d": "remplacé", "new": "ajouté"})"},
  };
  // Serves the catalogs from memory. The views point into the map's strings, so files has to
  // outlive the call to LoadFrom; a name not in the map gives an empty view.
  auto source = [&](std::string_view name) -> std::string_view {
    auto it = files.find(std::string(name));
    return it == files.end() ? std::string_view{} : std::string_view(it->second);
  };
  auto got = i18n::LoadFrom("fr-FR", source);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->lang, "fr-FR");
  // Replacements touch the base texts but not the overlay's own entries: "ajouté" keeps its single
  // a, though "_replace:a" would double it. For "abcab", "abc" beats "ab" at position 0 and gives
  // Y, then "ab" gives X. The pair with no word after its colon has no effect, as no "!" appears
  // in the result.
  EXPECT_EQ(got->texts, (Texts{
                            {"a", "YX"},            // longest match first at each position
                            {"b", "aaaaaa"},        // replaced text is not scanned again
                            {"c", "un courriel"},   // no pair matches
                            {"d", "remplacé"},      // overlay entry over the base text
                            {"e", "yz"},            // one pass: "x" becomes "y", not "z"
                            {"new", "ajouté"},      // overlay entry without a base text
                        }));
}

TEST(Load, ReplaceAllKeepsTextWithoutMatches) {
  EXPECT_EQ(i18n::replaceAll("", {{"a", "b"}}), "");
  EXPECT_EQ(i18n::replaceAll("été", {}), "été");
  // Matches are found inside longer words, so the plural follows: "courriels" becomes "e-mails".
  EXPECT_EQ(i18n::replaceAll("courriel courriels", {{"courriel", "e-mail"}}), "e-mail e-mails");
}

TEST(Load, BrokenCatalogGivesTheFileAndTheReason) {
  const std::string good = R"({"k": "v"})";
  // lang is the language asked for, broken the damaged file, body its content and want the start
  // of the message. Asking for fr-FR with a damaged fr-CA must blame the base file, because the
  // overlay is applied to it, and xx ends up at fr-CA through the fallback.
  const struct {
    std::string lang, broken, body, want;
  } cases[] = {
      {"fr-CA", "fr-CA", R"({"k": )", "locales/fr-CA.json : "},
      {"en", "en", "", "locales/en.json : "},
      {"en", "en", R"(["k"])", "locales/en.json : "},
      {"en", "en", R"({"k": 3})", "locales/en.json : \"k\""},
      {"fr-FR", "fr-FR", R"({"_replace:courriel": null})", "locales/fr-FR.json : "},
      {"fr-FR", "fr-CA", "nope", "locales/fr-CA.json : "},
      {"xx", "fr-CA", "{", "locales/fr-CA.json : "},
  };
  for (const auto& c : cases) {
    auto source = [&](std::string_view name) -> std::string_view {
      return name == "locales/" + c.broken + ".json" ? std::string_view(c.body) : std::string_view(good);
    };
    auto got = i18n::LoadFrom(c.lang, source);
    ASSERT_FALSE(got) << c.lang << " with " << c.body;
    EXPECT_THAT(got.error().msg, StartsWith(c.want)) << c.body;
    EXPECT_GT(got.error().msg.size(), c.want.size()) << "no reason given";
  }
}

TEST(LoadDeathTest, FatalLogsTheErrorAndStops) {
  // This style runs the test binary anew for the child process instead of carrying on from a bare
  // fork, which matters if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with status 1 and its standard error must match the pattern, where the
  // backslashes make the dots literal.
  EXPECT_EXIT(i18n::fatal(support::Error{"locales/en.json : syntax error", {}}), ::testing::ExitedWithCode(1),
              "locales/en\\.json : syntax error");
}

// ---- T --------------------------------------------------------------------------------

TEST(T, FillsPlaceholders) {
  Catalog c{"fr-CA",
            {{"tray.jobs", "{n} travail en cours"},
             {"twice", "{n} et encore {n}"},
             {"two", "{model} : {size}"},
             {"plain", "Sans {rien}"}}};
  // A missing key comes back as itself, so a gap stays visible in the result, and values passed
  // with it change nothing.
  EXPECT_EQ(c.T("nope"), "nope");
  EXPECT_EQ(c.T("nope", "n", 2), "nope");
  EXPECT_EQ(c.T("tray.jobs", "n", 2), "2 travail en cours");
  // A placeholder with no value given stays as written, as does one whose name matches none of the
  // pairs, like {rien} below.
  EXPECT_EQ(c.T("tray.jobs"), "{n} travail en cours");
  EXPECT_EQ(c.T("twice", "n", 7), "7 et encore 7");
  EXPECT_EQ(c.T("two", "model", "qwen3", "size", "1,5 Go"), "qwen3 : 1,5 Go");
  // Arguments go in name and value pairs. The lone "model" at the end has no value, so {model}
  // stays while {size} is filled.
  EXPECT_EQ(c.T("two", "size", std::string("2 Go"), "model"), "{model} : 2 Go");  // trailing name ignored
  EXPECT_EQ(c.T("plain", "n", 1), "Sans {rien}");
  EXPECT_EQ(c.T("tray.jobs", "n", -3L), "-3 travail en cours");
  EXPECT_EQ(c.T("tray.jobs", "n", 1.5), "1.5 travail en cours");
  EXPECT_EQ(c.T("tray.jobs", "n", true), "true travail en cours");
  // An inserted value is not searched again for the same name, otherwise this call would go on
  // replacing {n} with {n}.
  EXPECT_EQ(c.T("tray.jobs", "n", std::string_view("{n}")), "{n} travail en cours");
}

TEST(T, PairsApplyInOrder) {
  // A later pair does see what an earlier one inserted: the first turns the text into "{b}-{b}",
  // then the second gives "B-B". The order of the pairs therefore changes the result.
  EXPECT_EQ(i18n::fill("{a}-{b}", std::vector<std::string>{"a", "{b}", "b", "B"}), "B-B");
  EXPECT_EQ(i18n::fill("{a}", std::vector<std::string>{}), "{a}");
  EXPECT_EQ(i18n::fill("{a}{a}{a}", std::vector<std::string>{"a", ""}), "");
}

// ---- Texts ------------------------------------------------------------------------------

// Texts that are fixed word for word.
TEST(Texts, FixedTextsStandAsGiven) {
  const struct {
    const char *key, *fr, *en;
  } cases[] = {
      {"app.title", "Brisvane · client GPU", "Brisvane · GPU client"},
      {"state.ready", "Prêt à prêter", "Ready to lend"},
      {"state.paused", "En pause", "Paused"},
      {"state.schedule", "Hors des plages horaires", "Outside lending hours"},
      {"state.busy", "Carte occupée par une autre application", "Card busy with another application"},
      {"state.nothing", "Rien n’est prêté pour l’instant", "Nothing is lent for now"},
      {"state.updating", "Mise à jour du client en cours", "Updating the client"},
      {"state.busy.help", "Le prêt reprendra quand la carte sera libre (jeu, rendu ou autre IA en cours).",
       "Lending will resume when the card is free (game, render or other AI running)."},
      {"job.refused", "refusé par ce prêteur", "refused by this lender"},
      {"tray.open", "Ouvrir Brisvane", "Open Brisvane"},
      {"tray.pause", "Mettre en pause", "Pause"},
      {"tray.resume", "Reprendre", "Resume"},
      {"tray.quit", "Quitter", "Quit"},
      {"tray.jobs", "{n} travail en cours", "{n} job running"},
      {"link.state.connecting", "connexion…", "connecting…"},
      {"link.state.online", "connecté", "connected"},
      {"link.state.offline", "hors ligne, nouvel essai bientôt", "offline, retrying soon"},
      {"link.state.suspended", "suspendu par l’admin", "suspended by the admin"},
      {"link.state.outdated", "version trop ancienne", "version too old"},
      {"link.state.revoked", "révoqué", "revoked"},
      {"link.help.suspended",
       "L’admin a suspendu ce client : il ne reçoit plus de travail. Nouvel essai toutes les 10 minutes, ou "
       "tout de suite avec « Réessayer maintenant ».",
       "The admin suspended this client: it no longer receives work. Retrying every 10 minutes, or right "
       "away with “Retry now”."},
      {"link.expired", "Le code a expiré sans être confirmé. Demandez-en un nouveau.",
       "The code expired without being confirmed. Ask for a new one."},
      {"link.revoked", "Ce client a été délié ou révoqué sur le site. Reliez-le de nouveau pour continuer à prêter.",
       "This client was unlinked or revoked on the site. Link it again to keep lending."},
      {"policy.public", "Tous", "Everyone"},
      {"policy.mine_first", "Mes travaux d’abord", "My jobs first"},
      {"policy.mine_only", "Mes travaux seulement", "My jobs only"},
      {"policy.mine_only.help",
       "Seulement vos travaux. Votre client n’apparaît pas dans les clients disponibles des autres.",
       "Only your jobs. Your client does not appear in other people’s available clients."},
      {"policy.allowed", "Comptes autorisés ({n})", "Allowed accounts ({n})"},
      {"job.running", "En cours", "Running"},
      {"job.done", "Terminé", "Done"},
      {"job.failed", "Échec : {msg}", "Failed: {msg}"},
      {"job.canceled", "Annulé", "Canceled"},
      {"job.by", "pour {name}", "for {name}"},
      {"job.by_me", "pour vous", "for you"},
      {"upd.waiting", "Version {v} : installation dès la fin du travail en cours",
       "Version {v}: installing once the current job is finished"},
      {"upd.downloading", "Mise à jour vers la version {v} en cours…", "Updating to version {v}…"},
      {"upd.restarting", "Redémarrage avec la nouvelle version…", "Restarting with the new version…"},
      {"upd.failed", "Échec de la mise à jour : {msg}", "Update failed: {msg}"},
      {"ui.update_available", "Version {v} disponible", "Version {v} available"},
      {"ui.error", "Erreur : {msg}", "Error: {msg}"},
      {"ui.saved", "Réglages enregistrés.", "Settings saved."},
      {"ui.busy_help",
       "Quand aucun travail Brisvane ne tourne et que la carte dépasse ce seuil deux fois de suite (environ 40 "
       "secondes).",
       "When no Brisvane job is running and the card goes over this threshold twice in a row (about 40 "
       "seconds)."},
      {"ui.history.help", "Les {n} derniers travaux, gardés sur cet ordinateur : jamais les textes ni les images.",
       "The last {n} jobs, kept on this computer: never the texts or images."},
      {"acc.err.email", "Cette adresse courriel n’est pas valide.", "This email address is not valid."},
      {"acc.err.pseudo", "Aucun compte ne porte ce pseudo.", "No account has this username."},
      {"acc.err.self", "C’est votre propre compte : vous pouvez toujours utiliser votre carte.",
       "That is your own account: you can always use your card."},
      {"acc.err.dup", "Ce compte est déjà dans la liste.", "This account is already on the list."},
      {"acc.err.full", "La liste est pleine (50 comptes au plus).", "The list is full (50 accounts at most)."},
      {"acc.err.rate", "Trop d’ajouts d’un coup. Réessayez dans une heure.",
       "Too many additions at once. Try again in an hour."},
      {"acc.err.action", "Demande refusée par le site.", "Request refused by the site."},
      {"day.0", "dim", "Sun"},
      {"day.1", "lun", "Mon"},
      {"cap.objects3d", "Objets 3D et figurines (Hunyuan3D)", "3D props and miniatures (Hunyuan3D)"},
      {"engine.duzerize", "DuzerIze (couleurs)", "DuzerIze (colours)"},
  };
  Catalog fr = i18n::Load("fr-CA"), en = i18n::Load("en");
  // T gets no values here, so placeholders such as {n} are compared as they stand in the catalog.
  // A missing key fails as well, since T would return the key itself.
  for (const auto& c : cases) {
    EXPECT_EQ(fr.T(c.key), c.fr) << c.key;
    EXPECT_EQ(en.T(c.key), c.en) << c.key;
  }
  // Texts that name a button or a section use its own text.
  EXPECT_THAT(fr.T("link.help.suspended"), HasSubstr("« " + fr.T("link.retry") + " »"));
  // The expected label is read from the catalog, so renaming the button without editing the help
  // text that quotes it fails here.
  EXPECT_THAT(en.T("link.help.suspended"), HasSubstr("“" + en.T("link.retry") + "”"));
  EXPECT_THAT(fr.T("state.nothing.help"), HasSubstr("« " + fr.T("ui.lend") + " »"));
  EXPECT_THAT(en.T("state.nothing.help"), HasSubstr("“" + en.T("ui.lend") + "”"));
}

// The placeholder names of a text, and whether any brace stands outside a placeholder.
struct Marks {
  std::set<std::string> names;
  bool strayBrace = false;
};

// Names go into a set, so order and repetition do not count. In "{n} / {Max}", n is a name, while
// {Max} has a capital and sets strayBrace.
Marks marks(const std::string& text) {
  Marks m;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') m.strayBrace = true;
    if (text[i] != '{') continue;
    size_t end = text.find('}', i);
    std::string name = end == std::string::npos ? "" : text.substr(i + 1, end - i - 1);
    bool ok = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    if (!ok) {
      m.strayBrace = true;
      continue;
    }
    m.names.insert(name);
    // Jumps to the closing brace, which the loop's own step then passes; otherwise a later round
    // would count it as stray.
    i = end;
  }
  return m;
}

TEST(Texts, SamePlaceholdersInEveryLanguage) {
  Texts fr = raw("fr-CA"), en = raw("en");
  for (const auto& [k, text] : fr) {
    // Only the names are compared, since a translation may place them in another order. en[k] adds
    // an empty text for a key English lacks, a gap that the comparison of key sets reports on its
    // own.
    EXPECT_EQ(marks(text).names, marks(en[k]).names) << k;
    EXPECT_FALSE(marks(text).strayBrace) << k << ": " << text;
    EXPECT_FALSE(marks(en[k]).strayBrace) << k << ": " << en[k];
  }
}

// A colon in French text follows a space, except between digits (18:00).
bool frenchColonsSpaced(const std::string& t) {
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  for (size_t i = t.find(':'); i != std::string::npos; i = t.find(':', i + 1)) {
    if (i > 0 && t[i - 1] == ' ') continue;
    // "18:00" passes with a digit on both sides, while "3:" at the end of a text fails, having
    // none after the colon. The i > 0 test keeps i - 1 from wrapping around.
    if (i > 0 && digit(i - 1) && digit(i + 1)) continue;
    return false;
  }
  return true;
}

// Typography: typographic apostrophes and quotes, the ellipsis character, French spacing
// before a colon and inside guillemets, none in English; no stray blanks.
TEST(Texts, Typography) {
  for (const std::string lang : {"fr-CA", "en"}) {
    // The loop holds a reference to a member of the catalog Load returns, which keeps that
    // temporary alive until the loop ends.
    for (const auto& [k, t] : i18n::Load(lang).texts) {
      SCOPED_TRACE(lang + " " + k + ": " + t);
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(t.find('\''), std::string::npos);
      EXPECT_EQ(t.find('"'), std::string::npos);
      EXPECT_EQ(t.find("..."), std::string::npos);
      EXPECT_EQ(t.find("  "), std::string::npos);
      EXPECT_NE(t.front(), ' ');
      EXPECT_NE(t.back(), ' ');
      if (lang == "en") {
        EXPECT_EQ(t.find(" :"), std::string::npos);
        EXPECT_EQ(t.find("«"), std::string::npos);
      } else {
        EXPECT_TRUE(frenchColonsSpaced(t));
        EXPECT_EQ(t.find("«") == std::string::npos, t.find("»") == std::string::npos);
        if (auto at = t.find("«"); at != std::string::npos) {
          // A guillemet takes two bytes in UTF-8, so these three bytes are the mark and one plain
          // space. A non-breaking space takes more than one byte and would not match.
          EXPECT_EQ(t.substr(at, 3), "« ");
        }
        if (auto at = t.find("»"); at != std::string::npos) {
          EXPECT_EQ(t.substr(at - 1, 3), " »");
        }
      }
    }
  }
}

// The same words for the same things throughout.
TEST(Texts, Terms) {
  // fr-FR is not listed, because its overlay puts in the "e-mail" that Canadian French avoids.
  // Words are sought as substrings, so "job" also bars "jobs"; they must be written in lower case,
  // as the texts are lowered first.
  const std::map<std::string, std::vector<std::string>> avoid{
      {"fr-CA", {"tâche", "worker", "job", "e-mail", "utilisateur"}},
      {"en", {"worker", "task", "e-mail", "user name", "courriel"}},
  };
  for (const auto& [lang, words] : avoid) {
    for (const auto& [k, t] : i18n::Load(lang).texts) {
      std::string lower = t;
      // tolower is undefined for most negative values, and the bytes of accented letters can be
      // negative as plain char, hence the cast to unsigned char.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const auto& w : words) EXPECT_EQ(lower.find(w), std::string::npos) << lang << " " << k << ": " << t;
    }
  }
  // The site's name, never a placeholder for it.
  for (const std::string lang : {"fr-CA", "en"}) {
    Catalog c = i18n::Load(lang);
    for (const char* k : {"ui.site", "ui.missing_help", "link.none", "link.start", "link.code_help",
                          "link.open_site", "acc.unlinked", "acc.loading", "acc.err.network"})
      EXPECT_THAT(c.T(k), HasSubstr("Brisvane")) << lang << " " << k;
  }
}

}  // namespace
