/*
 * Maps the page's request paths to files compiled into the program. pageFile looks a path up in
 * the fixed table kFiles and fetches the bytes from one of two embedded sets, so a request cannot
 * reach a file the table doesn't list. embeddedIcon skips the table and asks the general set
 * directly.
 */
#include "app/page.hpp"

#include <array>

namespace brisvane::app {

namespace files {
std::string_view embedded(std::string_view name);
}
namespace fonts {
std::string_view embedded(std::string_view name);
}

namespace {

struct Entry {
  std::string_view path;  // as requested
  std::string_view file;  // as embedded
  std::string_view type;
  // Chooses fonts::embedded over files::embedded; the licence texts are true as well, since they
  // are looked up with the fonts.
  bool font;
};

// The size must follow the list: an extra entry fails to compile, while a missing one leaves a
// blank entry with an empty path.
constexpr std::array<Entry, 10> kFiles{{
    {"/", "frontend/index.html", "text/html; charset=utf-8", false},
    {"/app.js", "frontend/app.js", "text/javascript; charset=utf-8", false},
    {"/app.css", "frontend/app.css", "text/css; charset=utf-8", false},
    {"/icons/tray-on.png", "icons/tray-on.png", "image/png", false},
    {"/icons/tray-off.png", "icons/tray-off.png", "image/png", false},
    {"/fonts/Inter-Regular.woff2", "fonts/Inter-Regular.woff2", "font/woff2", true},
    {"/fonts/Inter-SemiBold.woff2", "fonts/Inter-SemiBold.woff2", "font/woff2", true},
    {"/fonts/JetBrainsMono-Regular.woff2", "fonts/JetBrainsMono-Regular.woff2", "font/woff2", true},
    {"/fonts/Inter-LICENSE.txt", "fonts/Inter-LICENSE.txt", "text/plain; charset=utf-8", true},
    {"/fonts/JetBrainsMono-LICENSE.txt", "fonts/JetBrainsMono-LICENSE.txt", "text/plain; charset=utf-8", true},
}};

}  // namespace

// The match is exact: "/" gives the document but "/index.html" gives nothing, and a path still
// carrying "?v=1" would not match.
std::optional<PageFile> pageFile(std::string_view path) {
  for (const auto& e : kFiles) {
    if (e.path != path) continue;
    std::string_view body = e.font ? fonts::embedded(e.file) : files::embedded(e.file);
    // A build without its fonts serves none.
    if (body.empty()) return std::nullopt;
    return PageFile{body, e.type};
  }
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& pageHeaders() {
  // Built once, on the first call; later calls return the same object, so callers may keep the
  // reference.
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
  };
  return headers;
}

// Takes the embedded name, without the leading slash that the request paths have.
std::string_view embeddedIcon(std::string_view name) { return files::embedded(name); }

}  // namespace brisvane::app
