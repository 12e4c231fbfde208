/*
 * Checks that the job history in memory and the history.json on disk agree, by driving the writer
 * and the table directly in a temporary data directory. The number passed to save decides which
 * state reaches the disk, and an empty history means no file at all. The table tests add the
 * limits of admission and cancelling.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/jobtable.hpp"
#include "support/files.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;

namespace {

agent::JobView finished(std::int64_t id) {
  agent::JobView v;
  v.id = id;
  v.capability = "text";
  v.status = agent::JobStatus::Done;
  return v;
}

std::string historyFile(const testsupport::TempDataDir& dir) {
  auto r = support::readFile(dir.path() / "history.json");
  // A failed read and an absent value both give an empty string, so the searches below fail their
  // expectation instead of dereferencing nothing.
  return r && r->has_value() ? **r : std::string();
}

TEST(HistoryWriter, TheNewestStateWins) {
  testsupport::TempDataDir dir;
  agent::HistoryWriter w;
  w.save(2, {finished(2)});
  w.save(1, {});  // older than what was written: dropped, the file stays
  EXPECT_TRUE(w.wait(1));
  EXPECT_NE(historyFile(dir).find("\"id\":2"), std::string::npos);
  w.save(3, {});
  EXPECT_TRUE(w.wait(3));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.json"));
}

TEST(JobTable, TheFileFollowsTheHistoryWhenAJobEndsDuringAClear) {
  testsupport::TempDataDir dir;
  agent::JobTable t([] { return std::chrono::system_clock::now(); });
  // Whatever the interleaving, once both have returned the file holds the history in memory.
  for (int round = 0; round < 50; ++round) {
    agent::JobTable::Running r;
    r.view.id = round;
    // With a limit of 1, Added also shows that the previous round's job has left the running set.
    ASSERT_EQ(t.add(r, 1), agent::JobTable::Admit::Added);
    std::thread ender([&] { t.finish(round, std::string("ok"), 10); });
    ASSERT_TRUE(t.clearHistory());
    ender.join();
    const bool kept = !t.views().empty();
    EXPECT_EQ(std::filesystem::exists(dir.path() / "history.json"), kept) << "round " << round;
    if (kept) {
      EXPECT_NE(historyFile(dir).find("\"id\":" + std::to_string(round)), std::string::npos);
    }
  }
}

TEST(JobTable, ADuplicateIdOrAFullTableIsNotAdmitted) {
  testsupport::TempDataDir dir;
  agent::JobTable t([] { return std::chrono::system_clock::now(); });
  agent::JobTable::Running r;
  r.view.id = 1;
  EXPECT_EQ(t.add(r, 2), agent::JobTable::Admit::Added);
  // One of the two places is still free, so the repeated id alone causes this refusal.
  EXPECT_EQ(t.add(r, 2), agent::JobTable::Admit::Duplicate);
  r.view.id = 2;
  EXPECT_EQ(t.add(r, 2), agent::JobTable::Admit::Added);
  r.view.id = 3;
  EXPECT_EQ(t.add(r, 2), agent::JobTable::Admit::Busy);
  EXPECT_TRUE(t.cancel(1, 10));
  // The first cancel moved job 1 to the history, so there is nothing left to cancel.
  EXPECT_FALSE(t.cancel(1, 10));
  EXPECT_EQ(t.views().size(), 2u);  // job 2 running, job 1 in the history
}

}  // namespace
