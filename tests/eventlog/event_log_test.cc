#include "eventlog/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "eventlog/segments.h"
#include "log_support.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::read_file;
using tervak::testing::TempDir;
using tervak::testing::write_file;
using testing::FaultFs;
using testing::read_whole_chain;
using testing::sample_event;

const std::string kNote = std::string(kTornTailNote) + "\n";

EventLog must_open(const TempDir& dir, uint64_t hwm = 0, LogOptions options = {},
                   platform::Fs& fs = platform::real_fs()) {
  auto log = open_log(dir.path(), options, hwm, fs);
  if (!log) {
    ADD_FAILURE() << log.error().one_line();
    std::abort();
  }
  return std::move(*log);
}

// An event whose record line at `seq` is exactly `line_size` bytes.
std::string event_for_line(uint64_t seq, size_t line_size) {
  const size_t overhead = format_line(seq, kZeroHash, kZeroHash, "").size();
  std::string event = sample_event(seq, line_size - overhead);
  EXPECT_EQ(event.size() + overhead, line_size) << "line too short for an event";
  return event;
}

void append_n(EventLog& log, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = log.append(sample_event(log.seq()));
    ASSERT_TRUE(r) << r.error().one_line();
  }
}

TEST(EventLogAppend, FirstRecordStartsTheChainAndIsDurable) {
  TempDir dir;
  FaultFs fs;
  EventLog log = must_open(dir, 0, {}, fs);
  EXPECT_EQ(log.seq(), 0u);
  EXPECT_FALSE(log.is_open());
  EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));

  const std::string event = sample_event(0);
  auto n = log.append(event);
  ASSERT_TRUE(n) << n.error().one_line();
  EXPECT_EQ(*n, 1u);
  // One data flush per record, and the new file's directory entry flushed.
  EXPECT_EQ(fs.fdatasync_calls, 1);
  EXPECT_GE(fs.dir_fsyncs, 1);

  const std::string zeros(64, '0');
  EXPECT_EQ(read_file(dir / "events.log"), R"({"seq":0,"prev":")" + zeros + R"(","hash":")" +
                                               testing::expected_hash_hex(zeros, 0, event) +
                                               R"(","event":)" + event + "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "events.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(*log.append(sample_event(1)), 2u);
  EXPECT_EQ(log.active_size(), read_file(dir / "events.log").size());
  EXPECT_EQ(read_whole_chain(dir.path()).size(), 2u);
}

TEST(EventLogOpen, RestartContinuesTheChain) {
  TempDir dir;
  {
    EventLog log = must_open(dir);
    append_n(log, 3);
  }
  FaultFs fs;
  EventLog log = must_open(dir, 3, {}, fs);
  EXPECT_EQ(log.seq(), 3u);
  EXPECT_EQ(to_hex(log.prev()), read_whole_chain(dir.path()).back().hash);
  EXPECT_EQ(*log.append(sample_event(3)), 4u);
  // An existing, non-empty segment needs no directory flush.
  EXPECT_EQ(fs.dir_fsyncs, 0);
  EXPECT_EQ(read_whole_chain(dir.path()).size(), 4u);
}

// A crash tore a long append behind a long record: the cut is made, and the last complete
// record, which begins before the first tail window did, is still found on the first start.
TEST(EventLogOpen, TornTailBehindALargeRecordIsRepairedOnTheFirstStart) {
  TempDir dir;
  {
    EventLog log = must_open(dir);
    append_n(log, 1);
    ASSERT_TRUE(log.append(event_for_line(1, 200000)));
  }
  const std::string complete = read_file(dir / "events.log");
  write_file(dir / "events.log", complete + "{\"seq\":2," + std::string(100000 - 9, 'x'));

  ::testing::internal::CaptureStderr();
  auto log = open_log(dir.path(), {}, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kNote);
  ASSERT_TRUE(log) << log.error().one_line();
  EXPECT_EQ(log->seq(), 2u);
  EXPECT_EQ(to_hex(log->prev()), read_whole_chain(dir.path()).back().hash);
  EXPECT_EQ(read_file(dir / "events.log"), complete);
}

// A link planted as the active segment is refused and nothing is written or cut through it: as
// root, the repair of a torn tail would otherwise truncate any file of the host.
TEST(EventLogOpen, ActiveSegmentThatIsALinkIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> target_content;  // none: a dangling link
  } cases[] = {
      {"link to a file with a torn tail", std::string("precious\ncontent without a line feed")},
      {"dangling link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const std::string target = elsewhere / "target";
    if (c.target_content) write_file(target, *c.target_content);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "events.log").c_str()), 0);

    ::testing::internal::CaptureStderr();
    auto log = open_log(dir.path(), {}, 0);
    if (log) (void)log->append(sample_event(0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), dir / "events.log" + " is a symlink; refusing");
    if (c.target_content) {
      EXPECT_EQ(read_file(target), *c.target_content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

TEST(EventLogOpen, RefusesALogShorterThanTheHighWaterCount) {
  TempDir dir;
  {
    EventLog log = must_open(dir);
    append_n(log, 3);
  }
  TempDir empty;
  struct Case {
    const TempDir* dir;
    uint64_t hwm;
    const char* error;  // nullptr: opens
  } cases[] = {
      {&dir, 3, nullptr},
      {&dir, 0, nullptr},
      {&dir, 4, "event log truncated: high-water count 4, log holds 3"},
      {&empty, 0, nullptr},
      {&empty, 1, "event log truncated: high-water count 1, log holds 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hwm);
    auto log = open_log(c.dir->path(), {}, c.hwm);
    if (c.error == nullptr) {
      EXPECT_TRUE(log) << log.error().one_line();
    } else {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().message(), c.error);
    }
  }
}

TEST(EventLogOpen, ResumesFromTheNewestArchiveWhenTheActiveFileHoldsNoRecord) {
  struct Case {
    const char* name;
    std::string active;  // what is left in events.log; nullopt-like "-" removes it
    bool note;
  } cases[] = {
      {"empty active file", "", false},
      {"active file missing", "-", false},
      {"active file holds only a partial line", R"({"seq":5,"prev":"00)", true},
      {"active file holds only blank lines", "\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string archive_tail;
    {
      // Each record is ~200 bytes: two per segment.
      EventLog log = must_open(dir, 0, {.max_log_bytes = 450});
      append_n(log, 5);
      archive_tail = read_whole_chain(dir.path())[3].hash;
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "events.log.00000000000000000002"));
    ASSERT_TRUE(std::filesystem::exists(dir / "events.log.00000000000000000004"));
    if (std::string(c.active) == "-") {
      std::filesystem::remove(dir / "events.log");
    } else {
      write_file(dir / "events.log", c.active);
    }
    ::testing::internal::CaptureStderr();
    auto log = open_log(dir.path(), {.max_log_bytes = 450}, 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.note ? kNote : "");
    ASSERT_TRUE(log) << log.error().one_line();
    EXPECT_EQ(log->seq(), 4u);
    EXPECT_EQ(to_hex(log->prev()), archive_tail);
    if (c.note) {
      EXPECT_EQ(read_file(dir / "events.log"), "");
    }
    ASSERT_TRUE(log->append(sample_event(4)));
    EXPECT_EQ(read_whole_chain(dir.path()).size(), 5u);
  }
}

TEST(EventLogOpen, RejectsAnUnusableTail) {
  const std::string h(64, 'a');
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> chain;
  } cases[] = {
      {"seq at the 64-bit limit",
       R"({"seq":18446744073709551615,"prev":")" + h + R"(","hash":")" + h + R"(","event":{}})",
       {"event log tail seq overflow"}},
      {"hash not hex",
       R"({"seq":3,"prev":")" + h + R"(","hash":"xy","event":{}})",
       {"event log tail has a bad hash field", "bad hex", "Invalid character 'x' at position 0"}},
      {"hash too short",
       R"({"seq":3,"prev":")" + h + R"(","hash":"abcd","event":{}})",
       {"event log tail has a bad hash field", "expected 32 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "events.log", c.line + "\n");
    auto log = open_log(dir.path(), {}, 0);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().chain(), c.chain);
  }

  // The tail is not rehashed at open: an upper-case hash is taken as its bytes.
  TempDir dir;
  std::string upper = h;
  for (char& ch : upper) ch = 'A';
  write_file(dir / "events.log", R"({"seq":18446744073709551614,"prev":")" + h + R"(","hash":")" +
                                     upper +
                                     R"(","event":{}})"
                                     "\n");
  auto log = open_log(dir.path(), {}, 0);
  ASSERT_TRUE(log) << log.error().one_line();
  EXPECT_EQ(to_hex(log->prev()), h);
  // The last possible seq is never written: no record could follow it.
  auto r = log->append("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event log seq overflow");
}

TEST(EventLogAppend, LineCapIsExclusive) {
  TempDir dir;
  EventLog log = must_open(dir);
  const std::string at_cap = event_for_line(0, kReadCap);
  auto refused = log.append(at_cap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "event log record is 262144 bytes, at/over the 262144-byte readable cap");
  EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));
  EXPECT_EQ(log.seq(), 0u);

  auto ok = log.append(event_for_line(0, kReadCap - 1));
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(read_file(dir / "events.log").size(), kReadCap - 1);
  // The largest line is still found by the next start.
  EventLog again = must_open(dir, 1);
  EXPECT_EQ(again.seq(), 1u);
}

TEST(EventLogAppend, RejectsEventsTheLineCouldNotCarry) {
  TempDir dir;
  EventLog log = must_open(dir);
  for (const char* bad : {"", " {}", "{} ", "[1]", "\"x\"", "{\"a\":\n1}", "{\"a\":}", "{}{}"}) {
    SCOPED_TRACE(bad);
    auto r = log.append(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));
  EXPECT_EQ(*log.append(R"({"a": [1, {"b": "c d"}]})"), 1u);
}

TEST(EventLogRotation, SealsTheSegmentOnlyWhenTheNextLineWouldOverflow) {
  TempDir dir;
  EventLog log = must_open(dir, 0, {.max_log_bytes = 1000});
  // Exactly at the limit: no rotation.
  ASSERT_TRUE(log.append(event_for_line(0, 500)));
  ASSERT_TRUE(log.append(event_for_line(1, 500)));
  EXPECT_EQ(log.active_size(), 1000u);
  EXPECT_TRUE(archives(dir / "events.log")->empty());

  // One byte over: the line opens a new segment and the archive ends at its seq.
  ASSERT_TRUE(log.append(event_for_line(2, 300)));
  auto list = archives(dir / "events.log");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].path, dir / "events.log.00000000000000000002");
  EXPECT_EQ(read_file((*list)[0].path).size(), 1000u);
  EXPECT_EQ(log.active_size(), 300u);

  ASSERT_TRUE(log.append(event_for_line(3, 701)));  // 300 + 701 = 1001: rotates
  // A line longer than the limit is still written, as the first line of a fresh segment...
  ASSERT_TRUE(log.append(event_for_line(4, 2500)));
  EXPECT_EQ(log.active_size(), 2500u);
  // ...and a fresh segment never rotates on its first line.
  TempDir other;
  EventLog fresh = must_open(other, 0, {.max_log_bytes = 1000});
  ASSERT_TRUE(fresh.append(event_for_line(0, 2500)));
  EXPECT_TRUE(archives(other / "events.log")->empty());

  std::vector<uint64_t> numbers;
  const auto sealed = archives(dir / "events.log");
  for (const auto& a : *sealed) numbers.push_back(a.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(read_whole_chain(dir.path()).size(), 5u);
}

TEST(EventLogRotation, FailedRenameLeavesTheLogClosedAndIsRetried) {
  TempDir dir;
  FaultFs fs;
  EventLog log = must_open(dir, 0, {.max_log_bytes = 300}, fs);
  append_n(log, 1);
  fs.fail_rename = true;
  auto r = log.append(sample_event(1, 200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rotate " + dir / "events.log" + " -> " + dir / "events.log.00000000000000000001");
  EXPECT_FALSE(log.is_open());
  EXPECT_EQ(log.seq(), 1u);

  fs.fail_rename = false;
  EXPECT_EQ(*log.append(sample_event(1, 200)), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "events.log.00000000000000000001"));
  EXPECT_EQ(read_whole_chain(dir.path()).size(), 2u);
}

TEST(EventLogRotation, RetentionFailureDoesNotFailTheAppend) {
  TempDir dir;
  EventLog log = must_open(dir, 0, {.max_log_bytes = 300, .retain_days = 1});
  ASSERT_TRUE(log.retention());
  EXPECT_EQ(log.retention()->max_age_secs, 86400u);
  append_n(log, 1);
  // A base file that cannot be trusted stops every prune.
  ASSERT_EQ(::mkdir((dir / "events.base.json").c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  auto r = log.append(sample_event(1, 200));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(err, "tervak-log: retention prune skipped: " + dir / "events.base.json" +
                     " is not a checkpoint file (tampered)\n");
  EXPECT_EQ(*log.append(sample_event(2, 200)), 3u);
}

// A write or flush that fails leaves the file as it was and the position unchanged; once the
// fault clears, the same record goes in with the same seq.
TEST(EventLogFailure, FailedAppendIsCutBackAndRetriedWithTheSameSeq) {
  struct Case {
    const char* name;
    std::optional<size_t> write_budget;
    int write_errno;
    bool fail_flush;
  } cases[] = {
      {"disk fills mid-line", 37, ENOSPC, false},
      {"write fails outright", 0, EIO, false},
      {"flush fails after a full write", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFs fs;
    EventLog log = must_open(dir, 0, {}, fs);
    append_n(log, 2);
    const std::string before = read_file(dir / "events.log");

    fs.write_budget = c.write_budget;
    fs.write_errno = c.write_errno ? c.write_errno : ENOSPC;
    fs.fail_fdatasync = c.fail_flush;
    auto r = log.append(sample_event(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "append to " + dir / "events.log");
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(log.seq(), 2u);
    EXPECT_EQ(log.active_size(), before.size());
    EXPECT_EQ(read_file(dir / "events.log"), before);

    fs.write_budget.reset();
    fs.fail_fdatasync = false;
    auto again = log.append(sample_event(2));
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_EQ(*again, 3u);
    const auto records = read_whole_chain(dir.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].event, sample_event(2));
  }
}

// When cutting back fails as well, the file holds bytes the position does not know. The next
// append takes its position from the file, so the chain is never forked by a second record with
// the same seq.
TEST(EventLogFailure, AfterAFailedCutBackTheNextAppendResumesFromTheFile) {
  struct Case {
    const char* name;
    std::optional<size_t> write_budget;
    bool fail_flush;
    uint64_t next_count;  // what the retried append returns
    const char* note;
  } cases[] = {
      // The torn line is dropped on reopen; the retry takes seq 2.
      {"partial line left behind", 37, false, 3, kTornTailNote.data()},
      // The whole line stayed: it becomes seq 2 and the retry takes seq 3.
      {"whole line left behind", std::nullopt, true, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFs fs;
    EventLog log = must_open(dir, 0, {}, fs);
    append_n(log, 2);
    fs.write_budget = c.write_budget;
    fs.fail_fdatasync = c.fail_flush;
    fs.fail_ftruncate = true;
    ASSERT_FALSE(log.append(sample_event(2)));

    fs.write_budget.reset();
    fs.fail_fdatasync = false;
    fs.fail_ftruncate = false;
    ::testing::internal::CaptureStderr();
    auto again = log.append(sample_event(2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_EQ(*again, c.next_count);
    EXPECT_EQ(err, *c.note ? kNote : "");
    EXPECT_EQ(read_whole_chain(dir.path()).size(), c.next_count);
    EXPECT_EQ(log.active_size(), read_file(dir / "events.log").size());
  }
}

// Records written since the last flush go together when a flush fails: the file is cut back to
// its flushed size and the chain goes on from the last durable record. When the cut-back fails
// too, the next write takes the lines left behind into the chain, but flushes them before it
// counts them durable.
TEST(EventLogFailure, FailedFlushDiscardsEveryRecordSinceTheLastFlush) {
  struct Case {
    const char* name;
    bool fail_cut_back;
    uint64_t durable_after_write;  // durable_count() once the next record is written
    int flushes_in_write;
  } cases[] = {
      {"cut back", false, 1, 0},
      {"cut-back failed: both lines left behind", true, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFs fs;
    EventLog log = must_open(dir, 0, {}, fs);
    append_n(log, 1);
    const std::string durable_text = read_file(dir / "events.log");
    ASSERT_EQ(*log.write(sample_event(1)), 2u);
    ASSERT_EQ(*log.write(sample_event(2)), 3u);
    EXPECT_EQ(log.durable_count(), 1u);

    fs.fail_fdatasync = true;
    fs.fail_ftruncate = c.fail_cut_back;
    auto r = log.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "append to " + dir / "events.log");
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(log.seq(), 1u);
    EXPECT_EQ(log.durable_count(), 1u);
    EXPECT_EQ(log.rollbacks(), 1u);
    if (!c.fail_cut_back) {
      EXPECT_EQ(read_file(dir / "events.log"), durable_text);
    }

    fs.fail_fdatasync = false;
    fs.fail_ftruncate = false;
    const int flushes = fs.fdatasync_calls;
    auto next = log.write(sample_event(9));
    ASSERT_TRUE(next) << next.error().one_line();
    EXPECT_EQ(log.durable_count(), c.durable_after_write);
    EXPECT_EQ(fs.fdatasync_calls - flushes, c.flushes_in_write);
    EXPECT_EQ(log.flush(), *next);
    const auto records = read_whole_chain(dir.path());
    ASSERT_EQ(records.size(), *next);
    EXPECT_EQ(records.back().event, sample_event(9));
  }
}

TEST(EventLogFailure, RefusesToWriteOnWhenRecordsVanishedAfterAFailure) {
  TempDir dir;
  FaultFs fs;
  EventLog log = must_open(dir, 0, {}, fs);
  append_n(log, 3);
  fs.fail_fdatasync = true;
  ASSERT_FALSE(log.append(sample_event(3)));
  fs.fail_fdatasync = false;
  write_file(dir / "events.log", "");  // the segment emptied under the running log
  auto r = log.append(sample_event(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"resume " + dir / "events.log" + " after a failed append",
                                      "event log truncated: high-water count 3, log holds 0"}));
  EXPECT_EQ(read_file(dir / "events.log"), "");
}

class FailingChown : public FaultFs {
 public:
  Result<void> fchown(int, uid_t, gid_t) override { return std::unexpected(Error::os(EPERM)); }
};

TEST(EventLogShare, FilesAreSharedWithTheReaderGroup) {
  constexpr gid_t kGroup = 4242;
  TempDir dir;
  write_file(dir / "events.log", "", 0600);
  EventLog log = must_open(dir, 0, {.max_log_bytes = 300, .reader_group = kGroup});
  append_n(log, 2);  // the second append rotates
  for (const std::string name : {"events.log", "events.log.00000000000000000001"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  FailingChown fs;
  EventLog denied = must_open(dir, 0, {.reader_group = 4343}, fs);
  auto r = denied.append(sample_event(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "share " + dir / "events.log");
  EXPECT_FALSE(denied.is_open());
}

TEST(EventLogOpen, MissingDirectoryFailsAtTheFirstAppend) {
  TempDir dir;
  auto log = open_log(dir / "absent", {}, 0);
  ASSERT_TRUE(log) << log.error().one_line();
  auto r = log->append("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"open " + dir / "absent/events.log",
                                      "No such file or directory (os error 2)"}));
}

TEST(UnixNow, IsZeroBeforeTheEpoch) {
  platform::FixedClock clock(-5);
  EXPECT_EQ(unix_now(clock), 0);
  clock.set(1700000000);
  EXPECT_EQ(unix_now(clock), 1700000000);
}

}  // namespace
}  // namespace tervak::eventlog
