// Pruning after rotation: by size, by age, the archives' timestamps it relies on, and each point
// where a crash or a failing call can interrupt it. After every step the log must verify.
#include "eventlog/retention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "eventlog/event_log.h"
#include "eventlog/segments.h"
#include "eventlog/verify.h"
#include "log_support.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::read_file;
using tervak::testing::TempDir;
using tervak::testing::write_file;
using testing::FaultFs;

constexpr int64_t kNow = 2'000'000'000;
constexpr int64_t kDay = 86400;

std::string stamped(uint64_t n, int64_t ts) {
  return fmt::format(R"({{"ts":{},"n":{},"pad":"{}"}})", ts, n, std::string(20, 'p'));
}

// A rotation threshold that holds three stamped records per segment (seqs below 100), and never
// four. A checkpoint record is longer than a stamped one.
const uint64_t kMax = format_line(99, kZeroHash, kZeroHash, stamped(99, kNow)).size() * 3 + 3;

// Fails unlink (a crash between writing the base and deleting the archives) when set.
class PruneFaultFs : public FaultFs {
 public:
  bool fail_unlink = false;
  Result<void> sys_unlink(const std::string& path) override {
    if (fail_unlink) return std::unexpected(Error::os(EIO));
    return FaultFs::sys_unlink(path);
  }
};

class Retention : public ::testing::Test {
 protected:
  EventLog open(LogOptions options, platform::Fs& fs = platform::real_fs()) {
    auto log = open_log(dir_.path(), options, 0, fs, clock_);
    if (!log) {
      ADD_FAILURE() << log.error().one_line();
      std::abort();
    }
    return std::move(*log);
  }

  // Appends and returns what the append printed on standard error.
  std::string append(EventLog& log, int64_t ts) {
    ::testing::internal::CaptureStderr();
    auto r = log.append(stamped(log.seq(), ts));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << r.error().one_line();
    return err;
  }

  std::vector<uint64_t> archive_numbers() {
    std::vector<uint64_t> out;
    auto list = archives(active_);
    EXPECT_TRUE(list);
    for (const auto& a : *list) out.push_back(a.number);
    return out;
  }

  ChainReport verified() {
    auto r = verify_chain(active_);
    EXPECT_TRUE(r) << r.error().one_line();
    return r ? *r : ChainReport{};
  }

  uint64_t checkpoint_records() {
    uint64_t n = 0;
    std::vector<std::string> files;
    const auto sealed = archives(active_);
    if (sealed) {
      for (const auto& a : *sealed) files.push_back(a.path);
    }
    files.push_back(active_);
    for (const auto& f : files) {
      const std::string text = read_file(f);
      for (size_t at = 0; (at = text.find(kCheckpointEventPrefix, at)) != std::string::npos; ++at) {
        ++n;
      }
    }
    return n;
  }

  platform::FixedClock clock_{kNow};
  TempDir dir_;
  std::string active_ = dir_ / "events.log";
};

TEST_F(Retention, BySizeKeepsTheTotalWithinTheLimit) {
  // Segments of three lines; the limit holds roughly three segments.
  EventLog log = open({.max_log_bytes = kMax, .retain_bytes = 1500});
  for (int i = 0; i < 40; ++i) EXPECT_EQ(append(log, kNow), "");

  const ChainReport r = verified();
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.next_seq, log.seq());
  uint64_t total = log.active_size();
  const auto sealed = archives(active_);
  ASSERT_TRUE(sealed);
  for (const auto& a : *sealed) {
    EXPECT_GT(a.number, r.base->seq);
    total += std::filesystem::file_size(a.path);
  }
  EXPECT_LE(total, 1500u + kMax);  // within one segment of the limit
  EXPECT_EQ(read_file(dir_ / "events.base.json"), checkpoint_json(*r.base));
}

TEST_F(Retention, ActiveSegmentAloneOverTheLimitPrunesEveryArchive) {
  EventLog log = open({.max_log_bytes = kMax, .retain_bytes = 1});
  for (int i = 0; i < 4; ++i) append(log, kNow);  // three records, then a rotation
  EXPECT_TRUE(archive_numbers().empty());
  const ChainReport r = verified();
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.base->seq, 3u);  // the first record of the active segment
  EXPECT_EQ(r.base->pruned_at, kNow);
  EXPECT_EQ(r.next_seq, 5u);  // four events and the checkpoint record
}

TEST_F(Retention, ByAgeStopsAtAnArchiveAsNewAsTheCutoff) {
  EventLog log = open({.max_log_bytes = kMax});
  const int64_t cutoff = kNow - kDay;
  // Archive 3: older than the cutoff. Archive 6: newest exactly at the cutoff. Archive 9: old
  // again, but behind one that stays, so it stays too.
  for (int64_t ts : std::initializer_list<int64_t>{cutoff - 5, cutoff - 5, cutoff - 1, cutoff - 9,
                                                   cutoff - 9, cutoff, 1, 1, 1}) {
    append(log, ts);
  }
  ASSERT_EQ(archive_numbers(), (std::vector<uint64_t>{3, 6}));

  EventLog pruning = open({.max_log_bytes = kMax, .retain_days = 1});
  EXPECT_EQ(append(pruning, kNow), "");  // rotates archive 9, then prunes
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{6, 9}));
  const ChainReport r = verified();
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.base->seq, 3u);
}

TEST_F(Retention, NothingToPruneWritesNoCheckpoint) {
  EventLog log = open({.max_log_bytes = kMax, .retain_days = 1});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(append(log, kNow), "");
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{3, 6, 9}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "events.base.json"));
  EXPECT_EQ(checkpoint_records(), 0u);
}

TEST(NewestTs, ReadsTheTailThenScansPastCheckpoints) {
  TempDir dir;
  const auto line = [](uint64_t seq, const std::string& event) {
    return format_line(seq, kZeroHash, kZeroHash, event);
  };
  const std::string cp = checkpoint_event_json({1, std::string(64, '0'), 5});
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::string content;
    std::optional<int64_t> newest;
  };
  const Case cases[] = {
      {"stamped tail", line(0, stamped(0, 70)) + line(1, stamped(1, 50)), 50},
      {"checkpoint tail", line(0, stamped(0, 70)) + line(1, stamped(1, 90)) + line(2, cp), 90},
      {"only checkpoints", line(0, cp) + line(1, cp), kMin},
      {"unstamped event", line(0, R"({"kind":"x"})") + line(1, cp), kMin},
      {"blank line in a scan", line(0, stamped(0, 70)) + "\n" + line(1, cp), std::nullopt},
      {"empty file", "", std::nullopt},
      {"ts not an integer", line(0, R"({"ts":"soon"})") + line(1, cp), kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "a", c.content);
    EXPECT_EQ(newest_ts(dir / "a"), c.newest);
  }
  EXPECT_EQ(newest_ts(dir / "missing"), std::nullopt);
  EXPECT_EQ(event_ts(R"({"a":[{"ts":1}],"ts":-4})"), -4);
  EXPECT_EQ(event_ts(R"({"ts":1,"ts":2})"), std::nullopt);
}

TEST_F(Retention, CrashBeforeTheBaseIsReplacedIsRedoneAtTheNextRotation) {
  // The rotation's rename goes through; the base's fails. The checkpoint record is then in the
  // chain, no base names it, and nothing is deleted.
  class FailBaseRename : public FaultFs {
   public:
    Result<void> sys_rename(const std::string& from, const std::string& to) override {
      if (from.ends_with(".tmp")) return std::unexpected(Error::os(EIO));
      return FaultFs::sys_rename(from, to);
    }
  } base_fs;
  EventLog failing = open({.max_log_bytes = kMax, .retain_bytes = 1}, base_fs);
  for (int i = 0; i < 3; ++i) append(failing, kNow);
  const std::string err = append(failing, kNow);
  EXPECT_EQ(err, "tervak-log: retention prune skipped: replace " + dir_ / "events.base.json" +
                     ": Input/output error (os error 5)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "events.base.json"));
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(checkpoint_records(), 1u);
  EXPECT_FALSE(verified().base);

  // The next rotation cuts again, with a new checkpoint record that the base then names.
  EventLog again = open({.max_log_bytes = kMax, .retain_bytes = 1});
  EXPECT_EQ(append(again, kNow), "");
  EXPECT_TRUE(archive_numbers().empty());
  const ChainReport r = verified();
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.base->seq, 5u);
  EXPECT_EQ(r.next_seq, again.seq());
}

TEST_F(Retention, CrashBeforeDeletingLeavesArchivesTheNextRotationRemoves) {
  PruneFaultFs fs;
  EventLog log = open({.max_log_bytes = kMax, .retain_bytes = 1}, fs);
  for (int i = 0; i < 3; ++i) append(log, kNow);
  fs.fail_unlink = true;
  EXPECT_EQ(append(log, kNow), "tervak-log: retention prune skipped: prune " +
                                   dir_ / "events.log.00000000000000000003" +
                                   ": Input/output error (os error 5)\n");
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{3}));
  const ChainReport left = verified();  // the leftover archive is below the base: skipped
  ASSERT_TRUE(left.base);
  EXPECT_EQ(left.base->seq, 3u);
  EXPECT_EQ(checkpoint_records(), 1u);

  // A restarted agent deletes the leftovers at its next rotation without another checkpoint.
  EventLog restarted = open({.max_log_bytes = kMax, .retain_bytes = 100000});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(append(restarted, kNow), "");
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{5}));
  EXPECT_EQ(checkpoint_records(), 1u);
  EXPECT_EQ(verified().base, left.base);
}

TEST_F(Retention, BaseChangedSinceLastVerificationIsVerifiedAgain) {
  EventLog log = open({.max_log_bytes = kMax, .retain_bytes = 1});
  for (int i = 0; i < 4; ++i) append(log, kNow);
  auto base = load_base(active_);
  ASSERT_TRUE(base && *base);
  Checkpoint forged = **base;
  forged.pruned_at = 1;
  write_file(dir_ / "events.base.json", checkpoint_json(forged));

  const std::string err = append(log, kNow);  // the next rotation
  EXPECT_EQ(err,
            "tervak-log: retention prune skipped: refusing to prune: the log does not verify: "
            "checkpoint at seq 3 is not attested by a checkpoint record in the chain (forged "
            "base)\n");
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{5}));
}

TEST_F(Retention, DamagedArchiveBelowTheCutIsNotPruned) {
  EventLog log = open({.max_log_bytes = kMax});
  for (int i = 0; i < 6; ++i) append(log, kNow);
  // Alter archive 3 after the writer's last look: a new writer verifies before cutting.
  const std::string archive = dir_ / "events.log.00000000000000000003";
  std::string text = read_file(archive);
  text[text.find("ppp")] = 'q';
  write_file(archive, text);

  EventLog pruning = open({.max_log_bytes = kMax, .retain_bytes = 1});
  const std::string err = append(pruning, kNow);
  EXPECT_EQ(err,
            "tervak-log: retention prune skipped: refusing to prune: the log does not verify: "
            "hash mismatch at seq 0 in " +
                archive + " (record altered)\n");
  EXPECT_EQ(archive_numbers(), (std::vector<uint64_t>{3, 6}));
}

}  // namespace
}  // namespace tervak::eventlog
