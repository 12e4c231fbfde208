/*
 * Checks text and vision jobs and runs them on Ollama, with UTF-8 helpers that count, trim and cut
 * by code point. ParseText applies the limits and marks for retry those that depend on the worker.
 * RunText posts the chat and takes the answer line by line: its callback collects the text, feeds
 * the sink and the progress, and stops at the done line or at an error. What the callback left
 * behind is judged before the status of the request.
 */
#include "jobs/text.hpp"

#include <algorithm>

#include "jobs/kind.hpp"
#include "net/http.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

using support::format;
using support::Json;

namespace {

// Decodes one code point at s[i]; gives its length (1 for an invalid byte) and value.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  // i must lie inside s. The length returned is at least 1 even for bad bytes, which is what lets
  // the loops below end.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else { cp = 0xFFFD; return 1; }
  // A sequence cut off by the end of the text counts as one bad byte, and the next call starts at
  // the byte after it.
  if (i + n > s.size()) { cp = 0xFFFD; return 1; }
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) { cp = 0xFFFD; return 1; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point: C0 80 decodes to 0,
  // which needs no two bytes, so it becomes U+FFFD with length 1.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of the first n code points of s.
std::size_t prefixBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size() && n > 0) {
    i += decodeRune(s, i, cp);
    --n;
  }
  // i moves by whole code points, so a cut here never splits a character.
  return i;
}

}  // namespace

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i, cp);
  return n;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    std::size_t n = decodeRune(s, start, cp);
    if (!isSpace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    // Decoding from b must end exactly at end, otherwise the last byte is stray and is judged
    // alone. In "a" followed by 80, the step back reaches "a", whose length 1 does not reach the
    // end, so 80 is decoded by itself, gives U+FFFD and stops the trimming.
    std::size_t n = decodeRune(s, b, cp);
    if (b + n != end) {
      b = end - 1;
      decodeRune(s, b, cp);
    }
    if (!isSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

Result<> checkImage(std::string_view b64) {
  // Bounds the size before anything is decoded. 8,388,608 characters stand for 6,291,456 bytes, or
  // 6 MiB; one more group of four gives 6,291,459 and still passes, the next is refused.
  if (b64.size() / 4 * 3 > 6291459) return std::unexpected(JobError("image trop lourde", false));
  auto bytes = support::base64Decode(b64);
  if (!bytes) return std::unexpected(JobError("image illisible", false));
  const std::string& b = *bytes;
  // The format is judged on the decoded bytes alone.
  bool jpeg = b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0;
  bool png = b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0;
  bool webp = b.size() > 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
  if (!jpeg && !png && !webp) return std::unexpected(JobError("format d'image non pris en charge", false));
  return {};
}

Result<protocol::TextParams> ParseText(std::string_view raw, const std::vector<std::string>& lentModels, bool vision,
                                       int ctxMax, int tokensMax, int /*secondsMax*/) {
  auto decoded = decodePrompted<protocol::TextParams>(raw);
  if (!decoded) return decoded;
  protocol::TextParams p = std::move(*decoded);
  const bool map = p.purpose == "map";
  // Limits in code points, not bytes, so accented text is not penalised; the "map" purpose gets
  // larger ones.
  const std::size_t promptMax = map ? 150000 : 20000, systemMax = map ? 30000 : 8000, convMax = map ? 150000 : 20000;
  if (p.prompt.empty()) return std::unexpected(JobError("demande vide", false));
  if (codePoints(p.prompt) > promptMax) return std::unexpected(JobError("demande trop longue", false));
  if (codePoints(p.system) > systemMax) return std::unexpected(JobError("consigne trop longue", false));
  if (p.temperature < 0 || p.temperature > 2) return std::unexpected(JobError("température hors limites", false));
  // The worker's own limit never goes below 4096: with tokensMax at 2048, a request for 4096 still
  // passes. Another worker may allow more, hence the retry.
  if (p.max_tokens < 0 || p.max_tokens > std::max(tokensMax, 4096))
    return std::unexpected(JobError("réponse plus longue que ce que ce client permet", true));
  if (p.num_ctx < 0 || p.num_ctx > std::max(ctxMax, 4096))
    return std::unexpected(JobError("mémoire de travail plus grande que ce que ce client permet", true));
  if (std::find(lentModels.begin(), lentModels.end(), p.model) == lentModels.end())
    return std::unexpected(JobError(format("modèle non prêté ici : %s", p.model.c_str()), true));
  if (!vision && !p.images.empty()) return std::unexpected(JobError("images refusées pour un travail de texte", false));
  if (vision && p.images.empty()) return std::unexpected(JobError("aucune image", false));
  if (p.images.size() > 4) return std::unexpected(JobError("trop d'images", false));
  for (const auto& img : p.images)
    if (auto r = checkImage(img); !r) return std::unexpected(r.error());
  if (p.messages.size() > 200) return std::unexpected(JobError("trop de messages", false));
  // The limit applies to the sum of all messages, not to each one.
  std::size_t total = 0;
  for (const auto& m : p.messages) {
    if (m.role != "user" && m.role != "assistant") return std::unexpected(JobError("message illisible", false));
    total += codePoints(m.content);
  }
  if (total > convMax) return std::unexpected(JobError("conversation trop longue", false));
  // 0 stands for unspecified. The default is set after the range check, so RunText gets a positive
  // count from here.
  if (p.max_tokens == 0) p.max_tokens = 1024;
  return p;
}

std::optional<ChatLine> readChatLine(std::string_view line) {
  auto j = support::parseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  ChatLine c;
  // A field of the wrong type makes the whole line unreadable instead of ending the job with an
  // exception.
  try {
    support::read(*j, "error", c.error);
    if (auto m = j->find("message"); m != j->end() && m->is_object()) support::read(*m, "content", c.content);
    support::read(*j, "done", c.done);
  } catch (const support::JsonTypeError&) {
    return std::nullopt;
  }
  return c;
}

Result<std::string> RunText(const support::Token& tok, const std::string& ollamaURL, const Progress& progress,
                            const std::function<void(std::string_view)>& sink, const protocol::TextParams& p) {
  Json messages = Json::array();
  // Trimming only decides whether the system message is sent; its text goes out as it was given.
  if (!trimSpace(p.system).empty()) messages.push_back(Json{{"role", "system"}, {"content", p.system}});
  // With images the prompt is sent alone and the earlier messages are left out; without them, a
  // conversation takes the place of the prompt.
  if (p.messages.empty() || !p.images.empty()) {
    Json m = Json::object();
    m["role"] = "user";
    m["content"] = p.prompt;
    if (!p.images.empty()) m["images"] = p.images;
    messages.push_back(std::move(m));
  } else {
    for (const auto& m : p.messages) messages.push_back(Json{{"role", m.role}, {"content", m.content}});
  }
  Json options = Json::object();
  options["num_predict"] = p.max_tokens;
  // A temperature or num_ctx of 0 is not sent, which leaves the choice to Ollama.
  if (p.temperature > 0) options["temperature"] = p.temperature;
  if (p.num_ctx > 0) options["num_ctx"] = p.num_ctx;
  Json body = Json::object();
  body["model"] = p.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["options"] = std::move(options);
  if (!p.schema.empty()) {
    auto schema = support::parseJson(p.schema);
    if (!schema) return std::unexpected(JobError(schema.error().msg, true));
    body["format"] = std::move(*schema);
  }
  if (p.no_think) body["think"] = false;

  auto req = net::jsonPost(support::trimSlashes(ollamaURL) + "/api/chat", body);
  req.maxBody = 1u << 20;

  if (progress) progress(0, "loading");
  std::string collected;
  bool done = false;
  std::string answer;
  std::optional<Error> streamErr;
  int pieces = 0;
  bool reported = false;
  auto lastReport = std::chrono::steady_clock::now();
  const int maxTokens = std::max(p.max_tokens, 1);

  // Returning false ends the stream. The callback leaves its outcome in streamErr, or in done and
  // answer, for the tests after the request.
  auto onLine = [&](std::string_view line) -> bool {
    auto chunk = readChatLine(line);
    // An unreadable line is skipped, and the stream goes on.
    if (!chunk) return true;
    const std::string& err = chunk->error;
    const std::string& content = chunk->content;
    const bool isDone = chunk->done;
    if (!err.empty()) {
      streamErr = JobError(format("Ollama : %s", err.c_str()), true);
      return false;
    }
    if (!content.empty()) {
      // Tested before the piece is added, so the text may pass the cap by one piece. Later pieces
      // reach neither the answer nor the sink, but still count for the progress.
      if (collected.size() < 800000) {
        collected += content;
        if (sink) sink(content);
      }
      auto now = std::chrono::steady_clock::now();
      if (!reported || now - lastReport >= std::chrono::seconds(1)) {
        // Takes each piece as about one token: with 1024 tokens allowed, the 512th piece gives
        // 51200 / 1024 = 50. The cap at 95 holds when more pieces come than expected.
        if (progress) progress(std::min((pieces + 1) * 100 / maxTokens, 95), "generating");
        reported = true;
        lastReport = now;
      }
      ++pieces;
    }
    if (isDone) {
      std::string_view t = trimSpace(collected);
      // Trimmed first, then cut to 200,000 code points, so outer spaces do not use up the limit.
      answer = std::string(t.substr(0, prefixBytes(t, 200000)));
      done = true;
      return false;
    }
    return true;
  };

  std::string errBody;
  // No time limit of the client's own: the job's token bounds the answer.
  auto st = net::KeptClient(std::chrono::milliseconds(0)).Stream(tok, req, onLine, 1u << 20, &errBody);
  // These two come before st: once the callback has stopped the stream, its own result counts,
  // whatever Stream returned.
  if (streamErr) return std::unexpected(*streamErr);
  if (done) return answer;
  if (!st) {
    // Cancellation is tested first so that an ended job is not reported as an unreachable Ollama.
    if (tok.cancelled()) return std::unexpected(tok.err());
    if (st.error().code == "toolarge") return std::unexpected(JobError("réponse d'Ollama interrompue", true));
    return std::unexpected(JobError("Ollama injoignable", true));
  }
  if (*st != 200) {
    std::string msg;
    // The body may be no JSON at all; the message then stays empty and the status alone is
    // reported.
    if (auto j = support::parseJson(errBody); j && j->is_object()) {
      try {
        support::read(*j, "error", msg);
      } catch (const support::JsonTypeError&) {
      }
    }
    // A 404 or a server error may not occur on another worker; other statuses, such as 400, would
    // come back for the same request.
    bool retry = *st == 404 || *st >= 500;
    return std::unexpected(JobError(format("Ollama : %ld %s", *st, msg.c_str()), retry));
  }
  // Status 200 without a done line means the answer was cut short, by the token or on Ollama's
  // side.
  if (tok.cancelled()) return std::unexpected(tok.err());
  return std::unexpected(JobError("réponse d'Ollama interrompue", true));
}

}  // namespace brisvane::jobs
