// The page as the bridge serves it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/page.hpp"

using namespace brisvane;

namespace {

// An absent header reads as empty text, which fails the checks below that look for a directive.
std::string header(const std::string& name) {
  for (const auto& [k, v] : app::pageHeaders())
    if (k == name) return v;
  return "";
}

TEST(Page, FilesAndTheirTypes) {
  struct Case {
    const char* path;
    const char* type;  // empty: not served
  };
  // Paths match exactly: the document is served as "/" but not under its file name, and a trailing
  // slash, a folder prefix or a ".." finds nothing.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/icons/tray-on.png", "image/png"},
      {"/icons/tray-off.png", "image/png"},
      {"/fonts/Inter-Regular.woff2", "font/woff2"},
      {"/fonts/Inter-SemiBold.woff2", "font/woff2"},
      {"/fonts/JetBrainsMono-Regular.woff2", "font/woff2"},
      {"/fonts/Inter-LICENSE.txt", "text/plain; charset=utf-8"},
      {"/fonts/JetBrainsMono-LICENSE.txt", "text/plain; charset=utf-8"},
      {"/index.html", ""},
      {"/frontend/app.js", ""},
      {"/locales/en.json", ""},
      {"/app.js/", ""},
      {"", ""},
      {"/../app.js", ""},
  };
  for (const auto& c : cases) {
    auto f = app::pageFile(c.path);
    // The ASSERT ends the test on a path that is not served, before f is dereferenced.
    if (*c.type) {
      ASSERT_TRUE(f) << c.path;
      EXPECT_EQ(f->type, c.type) << c.path;
      EXPECT_FALSE(f->body.empty()) << c.path;
    } else {
      EXPECT_FALSE(f) << c.path;
    }
  }
  // These four bytes open every WOFF2 file, so the body is the font itself and not some text.
  EXPECT_EQ(app::pageFile("/fonts/Inter-Regular.woff2")->body.substr(0, 4), "wOF2");
  EXPECT_NE(app::pageFile("/fonts/Inter-LICENSE.txt")->body.find("OFL-1.1"), std::string_view::npos);
  EXPECT_NE(app::pageFile("/fonts/JetBrainsMono-LICENSE.txt")->body.find("Apache License"), std::string_view::npos);
}

TEST(Page, HeadersAllowOnlyThisOriginsScript) {
  std::string csp = header("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  // This is the fallback for each kind of resource that the policy does not name.
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  EXPECT_EQ(header("Referrer-Policy"), "no-referrer");
}

TEST(Page, DocumentHasNoInlineScriptAndNamesOnlyServedFiles) {
  std::string html(app::pageFile("/")->body);
  // Every script comes from a file; no handler attributes, no inline styles.
  std::regex script("<script([^>]*)>", std::regex::icase);
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    ++scripts;
    // Group 1 holds the tag's attributes, so a script without a src starting with a slash fails
    // here.
    EXPECT_NE((*it)[1].str().find("src=\"/"), std::string::npos) << (*it)[0];
  }
  EXPECT_EQ(scripts, 1);
  // The leading \s keeps ordinary attributes out: "content=" contains "ontent=", but a "c" stands
  // before it and not a space.
  EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("\\sstyle\\s*=", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("javascript:", std::regex::icase)));
  // Every file it or the style sheet names is served.
  std::string css(app::pageFile("/app.css")->body);
  // Group 1 takes an href or src, group 2 a style sheet's url("..."). Only quoted paths that start
  // with a slash match.
  std::regex ref("(?:href|src)=\"(/[^\"]*)\"|url\\(\"(/[^\"]*)\"\\)");
  std::set<std::string> named;
  for (const std::string* text : {&html, &css})
    for (auto it = std::sregex_iterator(text->begin(), text->end(), ref); it != std::sregex_iterator(); ++it)
      named.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  // Without a lower bound, a pattern that matched nothing would leave the loop below empty and the
  // test green.
  EXPECT_GE(named.size(), 6u);
  for (const auto& p : named) EXPECT_TRUE(app::pageFile(p)) << p;
}

}  // namespace
