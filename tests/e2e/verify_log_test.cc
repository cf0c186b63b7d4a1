// `tervak-enforcer verify-log` run as a process on a real data directory: the two success lines,
// the truncation check against the high-water count, damage reported with exit status 1, and a
// run beside a writer that holds the lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "state/store.h"
#include "e2e/process_support.h"
#include "eventlog/event_log.h"
#include "eventlog/segments.h"
#include "eventlog/verify.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

// Tests build the log and the stored count in this process, then run the built binary over the
// same directory. The helpers keep their store local, so it is closed before the child starts.
class VerifyLogProcess : public ::testing::Test {
 protected:
  // No trust directory is made: the tests expect `verify-log` to succeed without any anchor.
  void SetUp() override { ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0); }

  // Appends `n` events through the writer and records the resulting count as the high-water
  // count, as the agent's commands do.
  void append(int n, eventlog::LogOptions options = {}) {
    // Declared before the log so that it is destroyed after it: the store stays open for as long
    // as the log is being written.
    auto store = state::Store::open_inner(data_, true, std::nullopt);
    ASSERT_TRUE(store) << store.error().one_line();
    auto log = eventlog::open_log(data_, options, store->state().log_hwm);
    ASSERT_TRUE(log) << log.error().one_line();
    for (int i = 0; i < n; ++i) {
      auto c = log->append(
          fmt::format(R"({{"ts":{},"n":{},"pad":"{}"}})", 1700000000 + i, i, std::string(60, 'x')));
      ASSERT_TRUE(c) << c.error().one_line();
      // `append` returns the log's new count, which can grow by more than one per event when
      // pruning adds checkpoint records. Counting loop passes would fall short.
      store->state().log_hwm = *c;
    }
    ASSERT_TRUE(store->persist());
  }
  // Changes the stored count and leaves the log alone, so a test can claim records that the log
  // does not hold.
  void set_hwm(uint64_t hwm) {
    auto store = state::Store::open_inner(data_, true, std::nullopt);
    ASSERT_TRUE(store) << store.error().one_line();
    store->state().log_hwm = hwm;
    ASSERT_TRUE(store->persist());
  }
  ProcessResult verify() {
    return run_process(kEnforcerBinary, {"tervak-enforcer", "verify-log", "--data", data_});
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string log_ = data_ + "/events.log";
};

// With neither a log nor a state file, the directory counts as new and verifies with zero records.
TEST_F(VerifyLogProcess, EmptyLogVerifies) {
  const ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "event log OK: 0 records, chain intact, high-water count 0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VerifyLogProcess, PrunedLogNamesItsCheckpoint) {
  // Each event is at least 92 bytes before the log adds anything, so twenty come to 1850 bytes.
  // That exceeds both limits and forces pruning.
  append(20, {.max_log_bytes = 700, .retain_bytes = 1000});
  auto base = eventlog::load_base(log_);
  // The first test is that loading worked, the second that a checkpoint exists.
  ASSERT_TRUE(base && *base);
  auto store = state::Store::open_inner(data_, false, std::nullopt);
  ASSERT_TRUE(store);
  // The count includes the checkpoint records that pruning appended.
  const uint64_t count = store->state().log_hwm;
  EXPECT_GT(count, 20u);
  const ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("event log OK: {} records ({} pruned at {}, checkpoint attested in "
                               "the chain), chain intact, high-water count {}\n",
                               count, (*base)->seq, (*base)->pruned_at, count));
}

TEST_F(VerifyLogProcess, RecordsLostFromTheEndAreTruncation) {
  append(3);
  std::string text = read_file(log_);
  // The search starts at `size - 2` to step over the final newline. For "a\nb\nc\n" (6 bytes) it
  // starts at 4, finds the newline at 3 and keeps 4 bytes, "a\nb\n". The remaining chain is
  // intact, so just the stored count of 3 reveals the loss.
  text.resize(text.rfind('\n', text.size() - 2) + 1);  // drop the last line
  write_file(log_, text);
  ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: event log verified 2 records but high-water count is 3: truncated\n");

  // The state file stays, so a log that is gone altogether is also measured against the stored
  // count.
  std::filesystem::remove(log_);
  set_hwm(5);
  r = verify();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: event log verified 0 records but high-water count is 5: truncated\n");
}

TEST_F(VerifyLogProcess, DamageFailsWithTheVerifiersMessage) {
  append(3);
  std::string text = read_file(log_);
  // The first "xxx" is in the padding of the first record, hence seq 0 in the message. One letter
  // replaces another, so the line keeps its length and remains valid JSON.
  text[text.find("xxx")] = 'y';
  write_file(log_, text);
  const ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: hash mismatch at seq 0 in " + log_ + " (record altered)\n");
}

// Unlike the empty directory above, a log without its state file is not taken for a new host;
// otherwise deleting the file would reset the stored count.
TEST_F(VerifyLogProcess, MissingStateFileBesideALogFailsClosed) {
  append(1);
  std::filesystem::remove(data_ + "/state/replay.json");
  const ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("is missing but sealed caches or the event log exist"), std::string::npos)
      << r.err;
}

TEST_F(VerifyLogProcess, RunsBesideAWriterHoldingTheLock) {
  append(2);
  // Held until the end of the test, so the child runs while the lock is taken; `append` has
  // already closed its own store.
  auto writer = state::Store::open_inner(data_, true, std::nullopt);
  ASSERT_TRUE(writer) << writer.error().one_line();
  const ProcessResult r = verify();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "event log OK: 2 records, chain intact, high-water count 2\n");
}

}  // namespace
}  // namespace tervak::testing
