/*
 * Checks how GPUs and the programs using them are read from nvidia-smi, from raw text up to a run
 * of the tool. readCSV splits text into trimmed fields, parseGPUs and parseGPUProcesses turn rows
 * into records, and UserApps cuts the process list down to user programs. The parsing and path
 * tests use literal text and a callback in place of the disk; the last two tests go through the
 * query functions, with a fake tool or a PATH that has none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "detect/detect.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

TEST(ReadCSV, Rules) {
  // One text holds several rules: blank lines vanish, \n and \r\n both end a row, blanks around a
  // field go, and inside quotes a comma is kept and a doubled quote becomes one. The rows have six
  // and four fields, so no common width is demanded.
  auto rows = detect::readCSV("\n  0, NVIDIA GeForce RTX 4070,  12282 , 1024, 3, 551.23\r\n\r\n1,\"Quadro, \"\"big\"\"\",2,3\n");
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"0", "NVIDIA GeForce RTX 4070", "12282", "1024", "3", "551.23"}));
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"1", "Quadro, \"big\"", "2", "3"}));
  EXPECT_TRUE(detect::readCSV("")->empty());
  EXPECT_TRUE(detect::readCSV("  \n \n")->empty());
  // In turn: a quote inside an unquoted field, a quote never closed, and text after the closing
  // quote.
  for (auto bad : {"1, ab\"c, 3", "1, \"abc, 3", "1, \"ab\"c, 3"}) {
    auto r = detect::readCSV(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().msg.find("parse error on line 1"), std::string::npos) << r.error().msg;
  }
}

TEST(ParseGPUs, RealShapes) {
  // [N/A] as used memory gives 0 with the flag after it false, which tells it from a measured 0.
  // The last row has five fields, one too few, and is dropped without failing the others.
  auto g = detect::parseGPUs(
      "0, NVIDIA GeForce RTX 4090, 24564, 1536, 12, 560.94\n"
      "1, Tesla T4, 15360, [N/A], 97, 535.01\n"
      "2, short, 1, 2, 3\n");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0], (detect::GPU{0, "NVIDIA GeForce RTX 4090", 24564, 1536, true, 12, "560.94", {}}));
  EXPECT_EQ((*g)[1], (detect::GPU{1, "Tesla T4", 15360, 0, false, 97, "535.01", {}}));
  EXPECT_TRUE(detect::parseGPUs("")->empty());
  // Broken CSV, unlike a short row, fails the whole call.
  EXPECT_FALSE(detect::parseGPUs("0, bad\"name, 1, 2, 3, 4"));
}

// The temperature is the query's last field: a row without it (an older answer) still reads,
// and what is not a plausible number leaves it unknown.
TEST(ParseGPUs, Temperature) {
  // 0 is a real reading and must not turn into nullopt; 9999 and -300 are numbers but out of
  // range.
  const struct {
    const char* row;
    std::optional<int> want;
  } cases[] = {
      {"0, RTX 4070, 12282, 700, 45, 551.23, 86", 86},
      {"0, RTX 4070, 12282, 700, 45, 551.23, 0", 0},
      {"0, RTX 4070, 12282, 700, 45, 551.23", std::nullopt},
      {"0, RTX 4070, 12282, 700, 45, 551.23, [N/A]", std::nullopt},
      {"0, RTX 4070, 12282, 700, 45, 551.23, [Not Supported]", std::nullopt},
      {"0, RTX 4070, 12282, 700, 45, 551.23, 9999", std::nullopt},
      {"0, RTX 4070, 12282, 700, 45, 551.23, -300", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = detect::parseGPUs(c.row);
    ASSERT_TRUE(g && g->size() == 1u) << c.row;
    EXPECT_EQ((*g)[0].temperature_c, c.want) << c.row;
    EXPECT_EQ((*g)[0].driver, "551.23") << c.row;
  }
}

// nvidia-smi on Windows ends its lines with \r\n; the same tables must read the same.
TEST(ParseGPUs, WindowsLineEnds) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The quoted case is the strict one: readCSV refuses text after a closing quote, so the \r there
  // has to count as part of the line end.
  const Case cases[] = {
      {"lf", "0, NVIDIA GeForce RTX 4090, 24564, 1536, 12, 560.94\n1, Tesla T4, 15360, [N/A], 97, 535.01\n"},
      {"crlf", "0, NVIDIA GeForce RTX 4090, 24564, 1536, 12, 560.94\r\n1, Tesla T4, 15360, [N/A], 97, 535.01\r\n"},
      {"crlf, blank lines", "\r\n0, NVIDIA GeForce RTX 4090, 24564, 1536, 12, 560.94\r\n\r\n1, Tesla T4, 15360, [N/A], 97, "
                            "535.01\r\n\r\n"},
      {"crlf, no last end", "0, NVIDIA GeForce RTX 4090, 24564, 1536, 12, 560.94\r\n1, Tesla T4, 15360, [N/A], 97, 535.01"},
      {"crlf, quoted", "0, \"NVIDIA GeForce RTX 4090\", 24564, 1536, 12, \"560.94\"\r\n1, Tesla T4, 15360, [N/A], 97, "
                       "\"535.01\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = detect::parseGPUs(c.text);
    ASSERT_TRUE(g) << g.error().msg;
    ASSERT_EQ(g->size(), 2u);
    EXPECT_EQ((*g)[0], (detect::GPU{0, "NVIDIA GeForce RTX 4090", 24564, 1536, true, 12, "560.94", {}}));
    EXPECT_EQ((*g)[1], (detect::GPU{1, "Tesla T4", 15360, 0, false, 97, "535.01", {}}));
  }
  // The last field of a process line keeps no \r: its memory still reads as a number.
  auto p = detect::parseGPUProcesses("4242, C:\\Games\\game.exe, 812\r\n17, C:\\A\\b.exe, [N/A]\r\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0], (detect::GPUProcess{4242, "C:\\Games\\game.exe", 812}));
  EXPECT_EQ((*p)[1].used_memory_mb, -1);
}

TEST(ParseGPUProcesses, RealShapes) {
  auto p = detect::parseGPUProcesses(
      "4242, C:\\Program Files\\Blender Foundation\\blender.exe, 812\n"
      "17, C:\\Windows\\System32\\dwm.exe, [N/A]\n"
      "9, only-two\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0], (detect::GPUProcess{4242, "C:\\Program Files\\Blender Foundation\\blender.exe", 812}));
  EXPECT_EQ((*p)[1].used_memory_mb, -1);
  EXPECT_EQ(detect::atoi("  42 "), 42);
  // The whole text must be a number: C's atoi would give 4 here.
  EXPECT_EQ(detect::atoi("4x"), 0);
  EXPECT_EQ(detect::atoi("-3"), -3);
}

TEST(UserApps, DropsSystemProgramsAndDuplicates) {
  std::vector<detect::GPUProcess> in{
      {1, "C:\\Windows\\System32\\dwm.exe", 10},
      {2, "C:\\Program Files\\Common Files\\thing.exe", 10},
      {3, "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe", 10},
      {4, "C:\\A\\render.exe", 100},
      {5, "D:\\B\\Render.exe", 200},
      {6, "ollama", -1},
      {7, "/usr/bin/blender", 50},
      {8, "C:\\Users\\u\\AppData\\Local\\Packages\\X\\WindowsApps\\y.exe", 1},
  };
  auto out = detect::UserApps(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (detect::GPUProcess{4, "render.exe", 100}));
  EXPECT_EQ(out[1], (detect::GPUProcess{6, "ollama", -1}));
  EXPECT_EQ(out[2], (detect::GPUProcess{7, "blender", 50}));
  EXPECT_EQ(in[3].name, "C:\\A\\render.exe");  // input untouched
}

TEST(NvidiaSmi, WindowsCandidates) {
  const std::string nvsmi = "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";
  struct Case {
    std::optional<std::string_view> root;
    std::vector<std::string> want;
  };
  // A root counts only when it is absolute: a drive with a separator, or a network share.
  // "C:Windows" names a drive but is relative to that drive's current folder, so only the fixed
  // NVSMI path is left. A trailing backslash is not doubled.
  const Case cases[] = {
      {"C:\\Windows", {"C:\\Windows\\System32\\nvidia-smi.exe", nvsmi}},
      {"C:\\Windows\\", {"C:\\Windows\\System32\\nvidia-smi.exe", nvsmi}},
      {"d:/WINNT", {"d:/WINNT\\System32\\nvidia-smi.exe", nvsmi}},
      {"\\\\server\\win", {"\\\\server\\win\\System32\\nvidia-smi.exe", nvsmi}},
      // Never a path relative to the current folder.
      {std::nullopt, {nvsmi}},
      {"", {nvsmi}},
      {"Windows", {nvsmi}},
      {"C:Windows", {nvsmi}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::nvidiaSMIWindowsCandidates(c.root), c.want) << c.root.value_or("(unset)");
}

TEST(NvidiaSmi, LocateOrder) {
  const std::vector<std::string> cands{"C:\\Windows\\System32\\nvidia-smi.exe", "C:\\NVSMI\\nvidia-smi.exe"};
  std::vector<std::string> asked;
  // Builds a fake file check that notes each path in asked and says yes only to those in present.
  // present is copied because the parameter is gone once only returns; asked is shared, so the
  // test can see the order of the search.
  auto only = [&](std::set<std::string> present) {
    return [&asked, present](const std::string& p) {
      asked.push_back(p);
      return present.contains(p);
    };
  };
  // On the search path: the fixed places are not consulted.
  auto r = detect::locateNvidiaSMI("C:\\bin\\nvidia-smi.exe", cands, only({cands[0], cands[1]}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "C:\\bin\\nvidia-smi.exe");
  EXPECT_TRUE(asked.empty());
  r = detect::locateNvidiaSMI(std::nullopt, cands, only({cands[0], cands[1]}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cands[0]);
  r = detect::locateNvidiaSMI(std::nullopt, cands, only({cands[1]}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cands[1]);
  // Clears the paths noted by the two searches above, so the last check sees this one alone: both
  // candidates, once each, in order.
  asked.clear();
  r = detect::locateNvidiaSMI(std::nullopt, cands, only({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "nvidia-smi introuvable");
  EXPECT_EQ(asked, cands);
}

TEST(NvidiaSmi, QueriesThroughTheTool) {
  testsupport::FakeNvidiaSmi smi;
  smi.setGPUs("0, NVIDIA GeForce RTX 4070, 12282, 700, 45, 551.23\n");
  smi.setProcesses("100, C:\\Games\\game.exe, 600\n");
  auto g = detect::GPUs(support::Token());
  ASSERT_TRUE(g) << g.error().msg;
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ((*g)[0].utilization_pct, 45);
  auto p = detect::GPUProcesses(support::Token());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  auto calls = smi.calls();
  ASSERT_EQ(calls.size(), 2u);
  // parseGPUs reads the columns by position, so a change of order here must go with one there.
  EXPECT_EQ(calls[0], "--query-gpu=index,name,memory.total,memory.used,utilization.gpu,driver_version,temperature.gpu --format=csv,noheader,nounits");
  EXPECT_EQ(calls[1], "--query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits");

  smi.setExit(9);
  auto bad = detect::GPUs(support::Token());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "exit status 9");
}

TEST(NvidiaSmi, MissingToolAndCancellation) {
  {
    // The inner block ends this PATH override before the fake tool is set up below.
    testsupport::ScopedEnv path("PATH", "/nonexistent");
    auto g = detect::GPUs(support::Token());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().msg, "nvidia-smi introuvable");
  }
  testsupport::FakeNvidiaSmi smi;
  smi.setSleep(60);
  auto t0 = std::chrono::steady_clock::now();
  // The 200 ms limit is far below the tool's sleep; the 30 s bound further down leaves room for a
  // slow machine yet is still shorter than that sleep.
  auto g = detect::GPUs(support::Token().withTimeout(200ms));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().code, "deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // the child was killed, not waited for
}

}  // namespace
