/*
 * Checks the text jobs in three parts: the parsing of parameters with its limits, the exchange
 * with a scripted fake of Ollama, and the batching of streamed pieces. In the exchange tests a
 * script is set first, then run() calls RunText and collects progress and streamed text in the
 * fixture, next to the returned answer. The recorded request bodies show what was sent.
 */
#include <gtest/gtest.h>

#include "jobs/text.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Token;
using Lines = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

namespace {

// The 8 bytes of the PNG signature followed by 5 arbitrary ones, hence the length of 13. There is
// no real picture behind it, so the case that accepts it shows that parsing does not decode the
// image.
const std::string kPNG = support::base64Encode(std::string("\x89PNG\r\n\x1A\n rest", 13));
const std::string kGIF = support::base64Encode("GIF89a.......");

std::string textParams(const std::string& extra) {
  return R"({"model":"qwen3:4b","prompt":"Bonjour")" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ParseText, RulesInOrder) {
  const std::vector<std::string> lent{"qwen3:4b"};
  // One text for two outcomes: 100 000 characters are too long for an ordinary request but
  // accepted when the purpose is "map".
  std::string big100k(100000, 'a');
  // The retryable refusals are those that depend on this client: the answer length, the working
  // memory and a model it does not lend. Faults in the request itself are final. Limits are tested
  // on both sides where it matters, such as 4096 and 4097 tokens. A data: prefix makes an image
  // unreadable, while a GIF is recognised but not supported.
  struct Case {
    std::string raw;
    bool vision;
    std::string msg;  // empty: accepted
    bool retry;
  } cases[] = {
      {"[", false, "paramètres illisibles", false},
      {R"({"model":"qwen3:4b","prompt":"   \t "})", false, "demande vide", false},
      {R"({"model":"qwen3:4b","prompt":")" + big100k + R"("})", false, "demande trop longue", false},
      {R"({"model":"qwen3:4b","purpose":"map","prompt":")" + big100k + R"("})", false, "", false},
      {textParams(R"("system":")" + std::string(8001, 's') + R"(")"), false, "consigne trop longue", false},
      {textParams(R"("temperature":2.5)"), false, "température hors limites", false},
      {textParams(R"("max_tokens":4096)"), false, "", false},
      {textParams(R"("max_tokens":4097)"), false, "réponse plus longue que ce que ce client permet", true},
      {textParams(R"("num_ctx":8192)"), false, "", false},
      {textParams(R"("num_ctx":8193)"), false, "mémoire de travail plus grande que ce que ce client permet", true},
      {R"({"model":"llama3:8b","prompt":"x"})", false, "modèle non prêté ici : llama3:8b", true},
      {textParams(R"("images":[")" + kPNG + R"("])"), false, "images refusées pour un travail de texte", false},
      {textParams(""), true, "aucune image", false},
      {textParams(R"("images":["a","b","c","d","e"])"), true, "trop d'images", false},
      {textParams(R"("images":["data:image/png;base64,)" + kPNG + R"("])"), true, "image illisible", false},
      {textParams(R"("images":[")" + kGIF + R"("])"), true, "format d'image non pris en charge", false},
      {textParams(R"("images":[")" + kPNG + R"("])"), true, "", false},
      {textParams(R"("messages":[{"role":"system","content":"x"}])"), false, "message illisible", false},
      {textParams(R"("messages":[{"role":"user","content":")" + std::string(20001, 'c') + R"("}])"), false,
       "conversation trop longue", false},
  };
  for (const auto& c : cases) {
    auto r = jobs::ParseText(c.raw, lent, c.vision, 8192, 2048, 900);
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.raw.substr(0, 80) << " -> " << r.error().msg;
      continue;
    }
    ASSERT_FALSE(r) << c.raw.substr(0, 80);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(jobs::Retryable(r.error()), c.retry) << c.msg;
  }
  auto ok = jobs::ParseText(R"({"model":"qwen3:4b","prompt":"  Salut \n"})", lent, false, 8192, 2048, 900);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->prompt, "Salut");
  // The request gave no max_tokens, so this is the default.
  EXPECT_EQ(ok->max_tokens, 1024);
  // Lengths are counted in characters, not bytes.
  EXPECT_TRUE(jobs::ParseText(textParams(R"("system":")" + [] {
                                std::string s;
                                for (int i = 0; i < 8000; ++i) s += "é";
                                return s;
                              }() + R"(")"),
                              lent, false, 8192, 2048, 900));
  // One character each of 1, 2, 3 and 4 bytes in UTF-8: 10 bytes, 4 code points. The line below
  // shows that trimming also removes the no-break and ideographic spaces, but leaves the inner
  // one.
  EXPECT_EQ(jobs::codePoints("aé€😀"), 4u);
  EXPECT_EQ(jobs::trimSpace("\u00a0 x y\u3000\n"), "x y");
}

class RunTextTest : public ::testing::Test {
 protected:
  testsupport::FakeOllama ollama;
  std::vector<std::pair<int, std::string>> progress;
  std::string streamed;
  // The added slash checks that a base address ending in one still works. Progress and streamed
  // text are appended and not cleared between calls, so a test that runs several times sees them
  // add up.
  support::Result<std::string> run(const protocol::TextParams& p, Token tok = Token()) {
    return jobs::RunText(
        tok, ollama.url() + "/", [this](int pct, const std::string& step) { progress.emplace_back(pct, step); },
        [this](std::string_view s) { streamed += s; }, p);
  }
  protocol::TextParams basic() {
    protocol::TextParams p;
    p.model = "qwen3:4b";
    p.prompt = "Bonjour";
    p.max_tokens = 1024;
    return p;
  }
};

TEST_F(RunTextTest, StreamsPiecesAndTrimsTheAnswer) {
  // The line that is not JSON is skipped without ending the stream. The listener gets the pieces
  // untouched, outer spaces and line break included, and only the returned answer is trimmed.
  ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("  Il "), 0ms}, {"not json\n", 0ms}, {testsupport::FakeOllama::pieceLine("était "), 0ms},
                            {testsupport::FakeOllama::pieceLine("une fois\n"), 0ms}, {testsupport::FakeOllama::doneLine(), 0ms}}});
  auto p = basic();
  p.system = "Tu es un conteur.";
  p.messages = {{"user", "avant"}, {"assistant", "réponse"}};
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "Il était une fois");
  EXPECT_EQ(streamed, "  Il était une fois\n");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0], (std::pair<int, std::string>{0, "loading"}));
  EXPECT_EQ(progress[1].second, "generating");
  auto body = support::parseJson(ollama.chatBodies().at(0));
  ASSERT_TRUE(body);
  // With a conversation given, the prompt "Bonjour" is not sent: the messages are the system text
  // followed by the history. Options left unset do not appear at all. The comparison is on text,
  // so the order of the keys matters too.
  EXPECT_EQ(support::dumpJson(*body),
            R"({"model":"qwen3:4b","messages":[{"role":"system","content":"Tu es un conteur."},)"
            R"({"role":"user","content":"avant"},{"role":"assistant","content":"réponse"}],"stream":true,)"
            R"("options":{"num_predict":1024}})");
}

// With images the rule is reversed: the history is dropped and the prompt goes out as a single
// user message carrying them. The schema, given as text, must arrive as a JSON object and not as a
// string.
TEST_F(RunTextTest, ImagesSendOnlyThePromptAndOptions) {
  ollama.setChat({200, "", {{testsupport::FakeOllama::doneLine(), 0ms}}});
  auto p = basic();
  p.messages = {{"user", "ignored"}};
  p.images = {kPNG};
  p.temperature = 0.5;
  p.num_ctx = 8192;
  p.schema = R"({"type":"object"})";
  p.no_think = true;
  ASSERT_TRUE(run(p));
  auto body = support::parseJson(ollama.chatBodies().at(0));
  EXPECT_EQ(support::dumpJson((*body)["messages"]), R"([{"role":"user","content":"Bonjour","images":[")" + kPNG + R"("]}])");
  EXPECT_EQ(support::dumpJson((*body)["options"]), R"({"num_predict":1024,"temperature":0.5,"num_ctx":8192})");
  EXPECT_EQ(support::dumpJson((*body)["format"]), R"({"type":"object"})");
  EXPECT_EQ((*body)["think"], false);
}

TEST_F(RunTextTest, OllamaErrors) {
  // Covers refusals by status, then failures after a 200. A body that is not JSON leaves the
  // message with the status alone, as in "Ollama : 503 ". A stream that ends without its final
  // line counts as interrupted, and so does a single line longer than 1 MiB.
  struct Case {
    testsupport::FakeOllama::Chat chat;
    std::string msg;
    bool retry;
  } cases[] = {
      {{404, R"({"error":"model \"x\" not found"})", {}}, "Ollama : 404 model \"x\" not found", true},
      {{400, R"({"error":"bad request"})", {}}, "Ollama : 400 bad request", false},
      {{503, "oops", {}}, "Ollama : 503 ", true},
      {{200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::errorLine("out of memory"), 0ms}}},
       "Ollama : out of memory", true},
      {{200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}}}, "réponse d'Ollama interrompue", true},
      {{200, "", {{std::string((1u << 20) + 10, 'x') + "\n", 0ms}}}, "réponse d'Ollama interrompue", true},
  };
  for (const auto& c : cases) {
    ollama.setChat(c.chat);
    auto r = run(basic());
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(jobs::Retryable(r.error()), c.retry) << c.msg;
  }
  std::string dead;
  {
    // The server lives only inside this block: its address is kept, and nothing should answer
    // there once it is destroyed.
    testsupport::HttpServer gone;
    dead = gone.url();
  }
  auto r = jobs::RunText(Token(), dead, nullptr, nullptr, basic());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Ollama injoignable");
}

TEST_F(RunTextTest, Deadline) {
  // The first piece arrives at once but the end would take 60 seconds, so the 300 ms limit expires
  // in the middle of the stream. Running out of time is not retryable.
  ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::doneLine(), 60s}}});
  auto r = run(basic(), Token().withTimeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "deadline");
  EXPECT_FALSE(jobs::Retryable(r.error()));
}

TEST_F(RunTextTest, CollectionCap) {
  Lines lines;
  // Nine pieces of 100 000 bytes, 900 000 in all. The eighth brings the total to 800 000, so the
  // ninth is dropped; the returned answer is cut further, to 200 000. Each line stays well below
  // the 1 MiB that would break the stream.
  for (int i = 0; i < 9; ++i) lines.push_back({testsupport::FakeOllama::pieceLine(std::string(100000, 'a' + i)), 0ms});
  lines.push_back({testsupport::FakeOllama::doneLine(), 0ms});
  ollama.setChat({200, "", lines});
  auto big = run(basic());
  ASSERT_TRUE(big);
  EXPECT_EQ(streamed.size(), 800000u);  // the piece reaching the cap is kept; later ones are dropped
  EXPECT_EQ(big->size(), 200000u);
}

TEST(TextStream, FirstPieceAtOnceThenBatches) {
  std::vector<std::string> sent;
  // With an interval of one hour no batch can fall due during the test, so what follows "a" leaves
  // only through Flush(). The empty piece must not use up the immediate first sending, and a
  // second Flush() with nothing waiting sends nothing.
  jobs::TextStream s([&](const std::string& t) { sent.push_back(t); }, 1h);
  s.Add("");
  s.Add("a");
  s.Add("b");
  s.Add("c");
  EXPECT_EQ(sent, std::vector<std::string>{"a"});
  s.Flush();
  s.Flush();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "bc"}));
  // Without a listener, both calls must simply do nothing, even with an interval of zero, where
  // each piece would be due at once.
  jobs::TextStream none(nullptr, 0ms);
  none.Add("x");
  none.Flush();
}

}  // namespace
