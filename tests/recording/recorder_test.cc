// The verdicts' one door to the event log: learn candidates (key, aggregation, cap) and the
// high-water rule applied to durable counts only.
#include "recording/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "eventlog/event_log.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace tervak::recording {
namespace {

// Five sightings fold into three keys. The decision is no part of the key, so the deny at 20 adds
// to the allow at 10; a publisher makes a new key, and a missing hash and an empty one count as
// the same.
TEST(CandidateTable, KeyedByPathHashAndPublisher) {
  CandidateTable table;
  auto event = [](int64_t ts, std::optional<std::string> sha, std::optional<std::string> pub,
                  core::Decision d) {
    records::EnforcementEvent e;
    e.ts = ts;
    e.subject = {"/bin/x", sha, pub};
    e.decision = d;
    return e;
  };
  table.observe(event(10, "aa", std::nullopt, core::Decision::kAllow));
  table.observe(event(20, "aa", std::nullopt, core::Decision::kDeny));  // same key
  table.observe(event(30, std::nullopt, std::nullopt, core::Decision::kDeny));
  table.observe(event(40, "", std::nullopt, core::Decision::kDeny));  // absent keys as empty
  table.observe(event(50, "aa", "P", core::Decision::kAllow));
  auto got = table.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(table.size(), 0u);
  // The candidates are told apart by content, so this test does not depend on the order in which
  // take() returns them.
  for (const auto& c : got) {
    if (c.subject.sha256_hex == "aa" && !c.subject.publisher) {
      EXPECT_EQ(c.count, 2u);
      EXPECT_EQ(c.first_seen, 10);
      EXPECT_EQ(c.last_seen, 20);
      EXPECT_EQ(c.would_be, core::Decision::kAllow) << "the first sighting's decision stays";
    } else if (!c.subject.sha256_hex) {
      // The subject kept is the one first seen, with no hash at all, although the second sighting
      // carried an empty string.
      EXPECT_EQ(c.count, 2u);
      EXPECT_EQ(c.last_seen, 40);
    } else {
      EXPECT_EQ(c.count, 1u);
    }
  }
}

// With a cap of 2, /a and /b fill the table. /c is turned away with false, while /a is already
// held and still goes from a count of 1 to 2.
TEST(CandidateTable, CapKeepsNewKeysOutAndStillCountsKnownOnes) {
  CandidateTable table(2);
  auto event = [](const std::string& path, int64_t ts) {
    records::EnforcementEvent e;
    e.ts = ts;
    e.subject = {path, "aa", std::nullopt};
    return e;
  };
  EXPECT_TRUE(table.observe(event("/a", 1)));
  EXPECT_TRUE(table.observe(event("/b", 2)));
  EXPECT_FALSE(table.observe(event("/c", 3)));
  EXPECT_TRUE(table.observe(event("/a", 4)));
  auto got = table.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subject.path, "/a");
  EXPECT_EQ(got[0].count, 2u);
  EXPECT_EQ(got[0].last_seen, 4);
}

TEST(Recorder, KeepsTheHighWaterCountInStepWithDurableRecords) {
  testing::TempDir dir;
  auto store = state::Store::open_inner(dir.path(), true, std::nullopt);
  ASSERT_TRUE(store) << store.error().report();
  auto log = eventlog::open_log(dir.path(), {}, 0);
  ASSERT_TRUE(log) << log.error().one_line();
  std::vector<uint64_t> synced;
  // The hook notes the tracker's count before handing it to the store. It captures synced and
  // store by reference, so both are declared before the recorder and outlive it.
  Recorder recorder(std::move(*log), 0, [&](state::HwmTracker& hwm) {
    synced.push_back(hwm.seen());
    return hwm.sync(*store);
  });
  records::EnforcementEvent e;
  e.subject = {"/x", std::nullopt, std::nullopt};
  // 600 records run the hook at 256 and at 512. The other 88 reach the store's high-water count
  // through the explicit sync below, which takes it from 512 to 600.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(recorder.record(e));
  EXPECT_EQ(synced, (std::vector<uint64_t>{256, 512}));
  EXPECT_EQ(store->state().log_hwm, 512u);
  ASSERT_TRUE(recorder.sync(*store));
  EXPECT_EQ(store->state().log_hwm, 600u);
  EXPECT_EQ(recorder.durable_count(), 600u);
}

}  // namespace
}  // namespace tervak::recording
