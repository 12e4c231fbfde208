#include <gtest/gtest.h>

#include "words/words.hpp"

using brisvane::words::Refused;
using brisvane::words::Words;

namespace {

struct Case {
  std::vector<std::string> list;
  std::string text;
  bool refused;
};

TEST(RefusedWords, Matching) {
  const Case cases[] = {
      // Case.
      {{"dragon"}, "Un DRAGON rouge", true},
      {{"DrAgOn"}, "un dragon rouge", true},
      // Accents, both ways, composed or not.
      {{"elfe"}, "Une ÉLFE noire", true},
      {{"élève"}, "un eleve studieux", true},
      {{"garcon"}, "le GARÇON", true},
      {{"noel"}, "No\xC3\xABl", true},
      {{"cafe"}, "cafe\xCC\x81 noir", true},  // e + combining acute
      {{"coeur"}, "un cœur de pierre", true},
      {{"oeuvre"}, "Œuvre d'art", true},
      {{"aether"}, "l'æther", true},
      {{"strasse"}, "Straße", true},
      {{"lodz"}, "Łódź", true},
      // Whole words only.
      {{"art"}, "a party", false},
      {{"art"}, "artiste", false},
      {{"art"}, "l'art moderne", true},
      {{"art"}, "ART!", true},
      {{"art"}, "(art)", true},
      {{"chat"}, "chat-huant", true},
      {{"chat"}, "chats", false},
      // Phrases: any run of spaces or punctuation between their words, in order.
      {{"dark elf"}, "a Dark  ÉLF archer", true},
      {{"dark elf"}, "dark-elf", true},
      {{"dark elf"}, "dark, \xE2\x80\x94 elf", true},
      {{"dark elf"}, "dark\telf", true},
      {{"  dark   elf  "}, "dark elf", true},
      {{"dark elf"}, "elf dark", false},
      {{"dark elf"}, "dark elves", false},
      {{"dark elf"}, "dark", false},
      {{"dark elf"}, "darkelf", false},
      // Several entries: any one refuses.
      {{"loup", "ours"}, "un OURS brun", true},
      {{"loup", "ours"}, "un lapin", false},
      // Empty list, and entries without any word, refuse nothing.
      {{}, "anything at all", false},
      {{"", "   ", "!!", "\xE2\x80\x94"}, "anything! at all", false},
      {{"", "ours"}, "ours", true},
      // Other scripts and digits are words too.
      {{"дракон"}, "красный дракон", true},
      {{"r2d2"}, "R2D2 robot", true},
      {{"2"}, "r2d2", false},
      // Bytes that are not UTF-8 separate words.
      {{"loup"}, "\xFFloup\xC3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Refused(c.list).Matches(c.text), c.refused) << c.text << " / " << (c.list.empty() ? "" : c.list[0]);
}

TEST(RefusedWords, WordsAreFolded) {
  EXPECT_EQ(Words("  L'Été, à ÇA-VA… Œuf!"), (std::vector<std::string>{"l", "ete", "a", "ca", "va", "oeuf"}));
  EXPECT_TRUE(Words("").empty());
  EXPECT_TRUE(Words(" -- \xC2\xA0 ").empty());
}

TEST(RefusedWords, AnyOfSeveralTexts) {
  Refused r({"ours"});
  EXPECT_TRUE(r.Matches(std::vector<std::string>{"un chat", "Un Ours"}));
  EXPECT_FALSE(r.Matches(std::vector<std::string>{"un chat", "des oursons"}));
  EXPECT_FALSE(Refused().Matches(std::vector<std::string>{"ours"}));
  EXPECT_TRUE(Refused().empty());
  EXPECT_TRUE(Refused({"", " "}).empty());
}

}  // namespace
