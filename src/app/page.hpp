#pragma once
// The window's page as the bridge serves it: its document at "/", its script, style sheet,
// fonts (with their licence texts) and icons under "/", all compiled into the program.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::app {

struct PageFile {
  std::string_view body;
  std::string_view type;  // Content-Type
};

// The file served at a request path ("/" is the document); nothing for any other path.
std::optional<PageFile> pageFile(std::string_view path);

// The headers of every page file: a Content-Security-Policy that allows only this origin's
// script, style sheet, fonts and icons (no inline script). The loopback server adds
// "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" to every answer.
const std::vector<std::pair<std::string, std::string>>& pageHeaders();

// An embedded tray icon by name ("icons/tray-on.png"); empty when unknown.
std::string_view embeddedIcon(std::string_view name);

}  // namespace brisvane::app
