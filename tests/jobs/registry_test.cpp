// The registry: the build's kinds in announcement order, and a kind defined here (one
// definition, given to the registry) listed, found, announced and run like the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/kind.hpp"

namespace brisvane {
namespace {

using support::Result;

std::vector<std::string> ids(const std::vector<const jobs::Kind*>& kinds) {
  std::vector<std::string> out;
  for (const auto* k : kinds) out.emplace_back(k->id);
  return out;
}

// A kind that answers with its parameters, read back to front.
const jobs::Kind kEchoKind{
    .id = "echo",
    .order = 3,
    .limit = jobs::fixedLimit<20>,
    .prepare = [](const jobs::Intake& in) -> Result<jobs::Prepared> {
      if (in.job.params.empty()) return std::unexpected(jobs::JobError("rien à répéter", false));
      jobs::Prepared p;
      p.model = in.lentModels.empty() ? "" : in.lentModels.front();
      p.run = [text = in.job.params](jobs::RunContext& rc) -> Result<std::string> {
        if (rc.progress) rc.progress(50, "generating");
        return std::string(text.rbegin(), text.rend());
      };
      return p;
    },
    .announce = [](const config::Config&, const detect::Report&, std::vector<protocol::Capability>& caps) {
      caps.back().sizes["echo"] = 1;
    },
};

TEST(Registry, BuildKindsInAnnouncementOrder) {
  EXPECT_EQ(ids(jobs::Kinds()),
            (std::vector<std::string>{"text", "vision", "textures", "bg_removal", "objects3d", "retexture", "audio"}));
  for (const auto* k : jobs::Kinds()) {
    EXPECT_EQ(jobs::FindKind(k->id), k);
    EXPECT_TRUE(k->prepare) << k->id;
    EXPECT_TRUE(k->limit) << k->id;
  }
  EXPECT_EQ(jobs::FindKind("echo"), nullptr);
}

TEST(Registry, AKindDefinedOnceIsListedFoundAnnouncedAndRun) {
  const std::vector<jobs::Kind> extra{kEchoKind};
  const auto kinds = jobs::Kinds(extra);
  // Order 3 puts it after "bg_removal" (a kind of the build keeps its place before it).
  EXPECT_EQ(ids(kinds), (std::vector<std::string>{"text", "vision", "textures", "bg_removal", "echo", "objects3d",
                                                   "retexture", "audio"}));
  const jobs::Kind* echo = jobs::FindKind(kinds, "echo");
  ASSERT_EQ(echo, &extra[0]);
  EXPECT_EQ(jobs::FindKind(kinds, "audio"), jobs::FindKind("audio"));
  EXPECT_EQ(echo->limit(config::Config{}), std::chrono::seconds(20));

  // What it adds to its announced capability.
  std::vector<protocol::Capability> caps{protocol::Capability{"echo", true, true, {"miroir"}, {}, {}, {}}};
  echo->announce(config::Config{}, detect::Report{}, caps);
  EXPECT_EQ(caps.back().sizes.at("echo"), 1);

  // Intake and run; the lent models of another kind are read through that kind.
  config::Config cfg;
  detect::Report report;
  const std::vector<std::string> lent{"miroir"};
  protocol::Job job{7, "echo", "abc", "Ann", false};
  jobs::Intake in{cfg, report, lent, caps, job, false};
  EXPECT_EQ(in.lentOf(*echo), lent);
  EXPECT_TRUE(in.lentOf(*jobs::FindKind("textures")).empty());
  auto prep = echo->prepare(in);
  ASSERT_TRUE(prep) << prep.error().msg;
  EXPECT_EQ(prep->model, "miroir");
  std::vector<std::pair<int, std::string>> steps;
  jobs::RunContext rc;
  rc.progress = [&steps](int pct, const std::string& step) { steps.emplace_back(pct, step); };
  auto done = prep->run(rc);
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(*done, "cba");
  EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{{50, "generating"}}));

  job.params.clear();
  auto refused = echo->prepare(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "rien à répéter");
  EXPECT_FALSE(jobs::Retryable(refused.error()));

  // A capability announced but not lent lends nothing.
  caps.back().lent = false;
  EXPECT_TRUE(in.lentOf(*echo).empty());
}

}  // namespace
}  // namespace brisvane

namespace brisvane {
namespace {

// Every text field of every kind's parameters, where the owner's refused words are looked for.
TEST(Registry, EveryKindGivesTheTextsOfItsParameters) {
  struct Case {
    std::string kind, params;
    std::vector<std::string> texts;
  } cases[] = {
      {"text", R"({"model":"m","system":"S","prompt":"P","messages":[{"role":"user","content":"M1"},{"role":"assistant","content":"M2"}]})",
       {"S", "P", "M1", "M2"}},
      {"vision", R"({"model":"m","prompt":"P","images":["aGk="]})", {"", "P"}},
      {"textures", R"({"model":"m","prompt":"P","negative":"N","kind":"floor","style":"classic","size":512,"count":1,"seamless":true})",
       {"P", "N"}},
      {"bg_removal", R"({"input":"/api/worker/files/1","name":"A"})", {"A"}},
      {"objects3d", R"({"input":"/api/worker/files/1","name":"A","faces":1000,"candidates":1})", {"A"}},
      {"retexture", R"({"input":"/api/worker/files/1","name":"A","model":"m","prompt":"P","style":"classic"})", {"P", "A"}},
      {"audio", R"({"prompt":"P","negative":"N","kind":"sfx","seconds":2,"name":"A"})", {"P", "N", "A"}},
  };
  for (const auto* k : jobs::Kinds()) {
    ASSERT_TRUE(k->texts) << k->id;
    EXPECT_TRUE(k->texts("{not json").empty()) << k->id;
    bool listed = false;
    for (const auto& c : cases)
      if (c.kind == k->id) {
        listed = true;
        EXPECT_EQ(k->texts(c.params), c.texts) << c.kind;
      }
    EXPECT_TRUE(listed) << k->id << ": a case for its texts";
  }
}

}  // namespace
}  // namespace brisvane
