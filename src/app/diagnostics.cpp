#include "app/diagnostics.hpp"

#include <algorithm>
#include <cctype>

#include "support/json.hpp"

namespace brisvane::app {

namespace {

bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool mailLocal(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool mailDomain(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// Every e-mail address (local@domain.tld) in text replaced by kMasked.
std::string maskMail(const std::string& text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t b = at;
    while (b > done && mailLocal(text[b - 1])) --b;
    std::size_t e = at + 1;
    while (e < text.size() && mailDomain(text[e])) ++e;
    // A sentence's full stop is not the domain's.
    while (e > at + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;
    const std::string_view domain(text.data() + at + 1, e - at - 1);
    const std::size_t dot = domain.find('.');
    if (b == at || dot == std::string_view::npos || dot == 0) continue;
    out.append(text, done, b - done);
    out += kMasked;
    done = e;
    at = e - 1;
  }
  out.append(text, done, std::string::npos);
  return out;
}

// Every run of 32 or more hexadecimal digits in text replaced by kMasked.
std::string maskHex(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && hexDigit(text[j])) ++j;
    if (j - i >= 32) {
      out += kMasked;
    } else {
      out.append(text, i, j - i);
    }
    if (j < text.size()) out += text[j];
    i = j + 1;
  }
  return out;
}

void section(std::string& out, const char* title, const support::Json& j) {
  out += "\n== ";
  out += title;
  out += " ==\n";
  out += support::dumpJson(j, true);
  out += '\n';
}

}  // namespace

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  // The longest first, so that a secret holding another is masked whole.
  std::vector<std::string> sorted;
  for (const auto& s : secrets)
    if (s.size() >= 3) sorted.push_back(s);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : sorted) {
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::string(kMasked).size()))
      text.replace(at, s.size(), kMasked);
  }
  return maskHex(maskMail(text));
}

std::string DiagnosticsReport(const DiagnosticsInput& in) {
  agent::View v = in.view;
  std::vector<std::string> secrets = in.secrets;
  // What names the owner or lets someone act in their name is left out or masked here, and
  // its value masked wherever else it shows (the log, an error text).
  secrets.push_back(v.config.token);
  v.config.token.clear();
  for (std::string* name : {&v.config.owner, &v.hub.welcome.owner}) {
    secrets.push_back(*name);
    if (!name->empty()) *name = kMasked;
  }
  // The owner's refused words say what they will not make: counted, not shown.
  for (std::string& w : v.config.refused_words) {
    secrets.push_back(w);
    w = kMasked;
  }
  if (v.pairing) {
    secrets.push_back(v.pairing->code);
    secrets.push_back(v.pairing->url);
  }
  std::size_t allowed = 0;
  if (v.allow) {
    allowed = v.allow->list.entries.size();
    for (const auto& e : v.allow->list.entries) secrets.push_back(e.label);
  }
  // The running jobs and the newest history entries.
  std::vector<agent::JobView> jobs;
  std::size_t history = 0;
  for (const auto& j : v.jobs) {
    const bool running = j.status == agent::JobStatus::Running;
    if (!running && history == kDiagnosticsHistory) continue;
    history += running ? 0 : 1;
    jobs.push_back(j);
  }

  std::string out = "Brisvane worker : rapport de diagnostic\n";
  out += "créé le " + support::formatTime(in.now) + "\n";
  out += "version " + in.version + " (" + in.buildKind + ")\n";
  out += "système " + in.os + ", hôte " + in.host + "\n";
  out += std::string("lié à un compte : ") + (v.linked ? "oui" : "non") + "\n";
  if (v.pairing) out += "appairage en cours\n";
  if (v.allow) out += "comptes autorisés : " + std::to_string(allowed) + "\n";
  if (!v.config_error.empty()) out += "erreur de configuration : " + v.config_error + "\n";
  section(out, "réglages", support::encodeRecord(v.config));
  section(out, "détection", support::encodeRecord(v.report));
  section(out, "prêt", support::encodeRecord(v.lending));
  section(out, "connexion au hub", support::encodeRecord(v.hub));
  section(out, "mise à jour", support::encodeRecord(v.update));
  section(out, "tâches (en cours, puis les dernières)", support::encodeValue(jobs));
  out += "\n== journal (" + std::to_string(in.log.size()) + " dernières lignes) ==\n";
  for (const auto& line : in.log) {
    out += line;
    out += '\n';
  }
  return maskSecrets(std::move(out), secrets);
}

}  // namespace brisvane::app
