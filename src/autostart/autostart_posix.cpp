/*
 * Turns start at login on or off by writing or removing one desktop entry in the user's autostart
 * folder. Set and Enabled both go through entryPath, so they agree on the file, and execLine
 * builds the command that Set stores in it.
 */
#include "autostart/autostart.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

namespace brisvane::autostart {

support::Result<std::filesystem::path> entryPath() {
  auto home = support::configHome();
  if (!home) return std::unexpected(home.error());
  return *home / "autostart" / "brisvane-worker.desktop";
}

std::string execLine(const std::string& executable, bool silent) {
  // Inside double quotes, desktop entries escape ", `, $ and \ with a backslash; the
  // backslash itself is then escaped once more by the string rules of the file.
  std::string q = "\"";
  for (char c : executable) {
    // Together the two rounds of escaping put two backslashes before these three characters and
    // turn a backslash into four: a$b is written a\\$b.
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '\\') q += "\\\\\\";
    q += c;
  }
  q += "\"";
  if (silent) q += " --silencieux";
  return q;
}

support::Result<> Set(bool enabled, bool silent) {
  auto path = entryPath();
  if (!path) return std::unexpected(path.error());
  if (!enabled) return support::removeFile(*path);
  auto self = support::executablePath();
  if (!self) return std::unexpected(self.error());
  std::string exe = self->native();
  if (auto r = support::ensureDir(path->parent_path()); !r) return r;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brisvane Worker\n"
      "Comment=Brisvane · client GPU\n"
      "Exec=" + execLine(exe, silent) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return support::writeFileAtomic(*path, text);
}

bool Enabled() {
  auto path = entryPath();
  if (!path) return false;
  auto raw = support::readFile(*path);
  // The read can fail, or succeed with no content; both count as off. rfind from position 0
  // matches the header at the very start only.
  return raw && raw->has_value() && (**raw).rfind("[Desktop Entry]", 0) == 0;
}

}  // namespace brisvane::autostart
