// The shared operations of the command context: opening the event log against the store,
// keeping the high-water count in step and the missing-policy error.
#include "agent/ctx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "eventlog/event_log.h"
#include "state/persist_state.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using state::parse_persist_state;
using testing::read_file;
using testing::TempDir;

class CtxTest : public ::testing::Test {
 protected:
  Store open_store(std::optional<gid_t> group = std::nullopt) {
    auto store = Store::open_inner(common_.data, true, group);
    if (!store) {
      ADD_FAILURE() << store.error().one_line();
      std::abort();
    }
    return std::move(*store);
  }
  std::string state_file() const { return common_.data + "/state/replay.json"; }

  TempDir tmp_;
  Common common_ = [this] {
    Common c;
    c.data = tmp_ / "data";
    return c;
  }();
};

TEST_F(CtxTest, LogOptionsFromTheCommandLine) {
  struct Case {
    const char* name;
    std::optional<uint64_t> max_log_bytes, retain_days, retain_bytes;
    uint64_t threshold;
    std::optional<eventlog::Retention> retention;
  } cases[] = {
      {"nothing given", {}, {}, {}, 8388608, {}},
      {"threshold given", 4096, {}, {}, 4096, {}},
      {"age only", {}, 2, {}, 8388608, eventlog::Retention{172800, {}}},
      {"size only", {}, {}, 1000, 8388608, eventlog::Retention{{}, 1000}},
      {"both", {}, 1, 5000, 8388608, eventlog::Retention{86400, 5000}},
  };
  Store store = open_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common_.max_log_bytes = c.max_log_bytes;
    common_.retain_days = c.retain_days;
    common_.retain_bytes = c.retain_bytes;
    auto log = common_.open_log(store);
    ASSERT_TRUE(log.has_value()) << log.error().one_line();
    EXPECT_EQ(log->max_log_bytes(), c.threshold);
    ASSERT_EQ(log->retention().has_value(), c.retention.has_value());
    if (c.retention) {
      EXPECT_EQ(log->retention()->max_age_secs, c.retention->max_age_secs);
      EXPECT_EQ(log->retention()->max_total_bytes, c.retention->max_total_bytes);
    }
    EXPECT_EQ(log->seq(), 0u);
    EXPECT_EQ(log->reader_group(), std::nullopt);
  }
}

// The log is shared with the group the store resolved; the name is not looked up again.
TEST_F(CtxTest, LogUsesTheStoresReaderGroup) {
  // Root may hand the directory to any group; anyone else only to a group of their own.
  const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
  Store store = open_store(group);
  auto log = common_.open_log(store);
  ASSERT_TRUE(log.has_value()) << log.error().one_line();
  EXPECT_EQ(log->reader_group(), group);
}

TEST_F(CtxTest, LogShorterThanTheHighWaterCountRefusesToOpen) {
  Store store = open_store();
  store.state().log_hwm = 5;
  auto log = common_.open_log(store);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().one_line(), "event log truncated: high-water count 5, log holds 0");
}

TEST_F(CtxTest, HighWaterCountOnlyRises) {
  Store store = open_store();
  HwmTracker hwm;
  EXPECT_TRUE(hwm.sync(store).has_value());
  struct stat st {};
  EXPECT_NE(::stat(state_file().c_str(), &st), 0) << "nothing to persist, nothing written";

  auto log = common_.open_log(store);
  ASSERT_TRUE(log.has_value());
  for (int i = 0; i < 3; ++i) {
    auto count = log->append(R"({"n":1})");
    ASSERT_TRUE(count.has_value());
    hwm.note(*count);
  }
  hwm.note(1);  // an older count never lowers what was seen
  EXPECT_EQ(hwm.seen(), 3u);
  ASSERT_TRUE(hwm.sync(store).has_value());
  EXPECT_EQ(store.state().log_hwm, 3u);
  auto on_disk = parse_persist_state(read_file(state_file()));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->log_hwm, 3u);

  // A store already ahead (another run appended more) is never pulled back.
  store.state().log_hwm = 10;
  ASSERT_TRUE(hwm.sync(store).has_value());
  EXPECT_EQ(store.state().log_hwm, 10u);
}

// The persist moments: a count that reaches or jumps over a multiple of the interval since the
// last sync, whatever the count it started from.
TEST_F(CtxTest, HighWaterCountDueWhenAMultipleIsReachedOrPassed) {
  struct Case {
    const char* name;
    uint64_t start;
    std::vector<uint64_t> counts;
    std::vector<bool> due;  // after each note, syncing whenever due
  } cases[] = {
      {"one by one", 254, {255, 256, 257}, {false, true, false}},
      {"a jump of two over the multiple", 254, {255, 257, 258}, {false, true, false}},
      {"opened between multiples", 300, {301, 511, 512}, {false, false, true}},
      {"opened on a multiple", 256, {257, 512}, {false, true}},
      {"a jump over two multiples", 0, {700, 701, 768}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = open_store();
    store.state().log_hwm = c.start;
    HwmTracker hwm(c.start);
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const bool due = hwm.note(c.counts[i]);
      EXPECT_EQ(due, c.due[i]) << c.counts[i];
      if (due) {
        ASSERT_TRUE(hwm.sync(store).has_value());
        EXPECT_EQ(store.state().log_hwm, c.counts[i]);
      }
    }
  }
}

TEST(NoPolicy, NamesTheRejectionWhenThereIsOne) {
  Active active;
  EXPECT_EQ(no_policy(active).one_line(), "no active policy provisioned");
  active.rejected = "signature verification failed";
  EXPECT_EQ(no_policy(active).one_line(),
            "cached policy rejected: signature verification failed; re-sign it within this "
            "build's bounds (`tervak-ctl validate`)");
}

}  // namespace
}  // namespace tervak::agent
