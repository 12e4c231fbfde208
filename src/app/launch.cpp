/*
 * Starts the bridge on the same port from run to run where possible, and leads the browser to the
 * page through a small HTML file. startBridge reads and renews the port kept in kPortFile.
 * openPage has writeOpener put the full address into the redirecting file, then passes only that
 * file's path to the log and to openFile.
 */
#include "app/launch.hpp"

#include <charconv>

#include "app/platform.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace brisvane::app {

namespace {

// Gives 0 for a missing, empty or malformed file, which startBridge takes as no remembered port.
int rememberedPort(const std::filesystem::path& dir) {
  auto raw = support::readFile(dir / kPortFile);
  if (!raw || !*raw) return 0;
  const std::string& s = **raw;
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || port <= 0 || port > 65535) return 0;
  // Only a newline may follow the digits: "8123\n" gives 8123, "8123x" gives 0.
  if (end != s.data() + s.size() && *end != '\n') return 0;
  return port;
}

// Enough for text and double-quoted attributes, as writeOpener uses; a single quote passes
// unchanged.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Bridge>> startBridge(App& app, const std::filesystem::path& dir, int requested) {
  if (requested >= 0) return Bridge::Start(app, requested);
  if (int port = rememberedPort(dir); port > 0) {
    // A failure here, such as a port now in use, is dropped and a free port is tried instead.
    if (auto b = Bridge::Start(app, port)) return b;
  }
  auto b = Bridge::Start(app, 0);
  if (!b) return b;
  // port() is asked because 0 was requested. A failed write is only logged: the bridge already
  // runs, and just the next run's port is at stake.
  if (auto r = support::writeFileAtomic(dir / kPortFile, std::to_string((*b)->port()) + "\n"); !r)
    support::logf("%s : %s", kPortFile, r.error().msg.c_str());
  return b;
}

Result<std::filesystem::path> writeOpener(const std::filesystem::path& dir, const std::string& url) {
  const std::string u = htmlEscape(url);
  std::string html =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">\n"
      "<title>Brisvane</title></head>\n"
      "<body><a href=\"" + u + "\">Brisvane</a></body></html>\n";
  auto path = dir / kOpenerFile;
  if (auto r = support::writeFileAtomic(path, html); !r) return std::unexpected(r.error());
  return path;
}

void openPage(const std::filesystem::path& dir, const std::string& url) {
  auto file = writeOpener(dir, url);
  if (!file) {
    support::logf("%s : %s", kOpenerFile, file.error().msg.c_str());
    return;
  }
  support::logf("open: file://%s", support::pathText(*file).c_str());
  openFile(*file);
}

}  // namespace brisvane::app
