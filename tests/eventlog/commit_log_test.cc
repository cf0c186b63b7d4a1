#include "eventlog/commit_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "eventlog/segments.h"
#include "log_support.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::read_file;
using tervak::testing::TempDir;
using testing::read_whole_chain;
using testing::sample_event;

// The file system as the group-commit tests watch it. Each fdatasync notes the size its file had
// when the flush began (what a slow disk is sure to cover) and stamps its completion on the same
// clock the tests stamp acknowledgements with. It keeps, per file, the bytes flushes covered, so
// that a power loss can drop the rest; it can hold a flush at its start until released, fail
// flushes or writes, and notices two flushes of one file at once. Thread-safe.
class GroupFs : public platform::ForwardingFs {
 public:
  GroupFs() : ForwardingFs(platform::real_fs()) {}

  struct Flush {
    uint64_t covered;  // size of the file when the flush began
    uint64_t done_at;  // tick() when it returned
    bool ok;
  };

  std::atomic<bool> fail_flushes{false};
  std::atomic<bool> fail_writes{false};
  // Widens the window in which a flush runs, so that races around it show.
  std::atomic<int> flush_delay_us{0};

  uint64_t tick() { return ++clock_; }

  // The next fdatasync waits at its start until release().
  void hold_next_flush() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Waits until a held flush is waiting; false when none came within a minute (a hung test).
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Flush> flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  int overlaps() const {
    std::lock_guard lock(mu_);
    return overlaps_;
  }
  int bad_descriptors() const {
    std::lock_guard lock(mu_);
    return bad_descriptors_;
  }
  // Bytes of `path` that flushes covered.
  uint64_t flushed_size(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::lock_guard lock(mu_);
    auto it = flushed_.find(st.st_ino);
    return it == flushed_.end() ? 0 : it->second;
  }

  // A power loss: every log file in `dir` keeps only what flushes covered, the active one also
  // `torn` bytes of what was written after (a line torn by the loss).
  void power_loss(const std::string& dir, size_t torn) const {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (!name.starts_with(kActiveFileName)) continue;
      uint64_t keep = flushed_size(e.path());
      if (name == kActiveFileName) keep = std::min<uint64_t>(keep + torn, e.file_size());
      std::filesystem::resize_file(e.path(), keep);
    }
  }

  Result<size_t> write(int fd, std::span<const std::byte> buf) override {
    if (fail_writes) return std::unexpected(Error::os(ENOSPC));
    return ForwardingFs::write(fd, buf);
  }

  Result<void> ftruncate(int fd, off_t length) override {
    auto r = ForwardingFs::ftruncate(fd, length);
    struct stat st {};
    if (r && ::fstat(fd, &st) == 0) {
      std::lock_guard lock(mu_);
      uint64_t& flushed = flushed_[st.st_ino];
      flushed = std::min<uint64_t>(flushed, static_cast<uint64_t>(length));
    }
    return r;
  }

  Result<void> fdatasync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      std::lock_guard lock(mu_);
      ++bad_descriptors_;
      return std::unexpected(Error::os(EBADF));
    }
    const auto covered = static_cast<uint64_t>(st.st_size);
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        hold_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      if (in_flight_.count(st.st_ino) != 0) ++overlaps_;
      in_flight_.insert(st.st_ino);
    }
    if (const int us = flush_delay_us; us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    Result<void> r;
    if (fail_flushes) {
      r = std::unexpected(Error::os(EIO));
    } else {
      r = ForwardingFs::fdatasync(fd);
    }
    std::lock_guard lock(mu_);
    in_flight_.erase(in_flight_.find(st.st_ino));
    if (!r && r.error().os_errno() == EBADF) ++bad_descriptors_;
    if (r) {
      uint64_t& flushed = flushed_[st.st_ino];
      flushed = std::max(flushed, covered);
    }
    flushes_.push_back({covered, tick(), static_cast<bool>(r)});
    return r;
  }

 private:
  std::atomic<uint64_t> clock_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;                  // GUARDED_BY(mu_)
  bool held_ = false;                  // GUARDED_BY(mu_)
  bool released_ = false;              // GUARDED_BY(mu_)
  std::vector<Flush> flushes_;         // GUARDED_BY(mu_)
  std::map<ino_t, uint64_t> flushed_;  // GUARDED_BY(mu_)
  std::multiset<ino_t> in_flight_;     // GUARDED_BY(mu_)
  int overlaps_ = 0;                   // GUARDED_BY(mu_)
  int bad_descriptors_ = 0;            // GUARDED_BY(mu_)
};

CommitLog open_commit_log(const TempDir& dir, platform::Fs& fs, LogOptions options = {}) {
  auto log = open_log(dir.path(), options, 0, fs);
  if (!log) {
    ADD_FAILURE() << log.error().one_line();
    std::abort();
  }
  return CommitLog(std::move(*log));
}

// What one writer thread saw.
struct Outcome {
  CommitLog::Ticket ticket;
  Result<uint64_t> count = 0;
  uint64_t acked_at = 0;  // GroupFs::tick() after wait_durable returned
};

// `n` threads each write sample_event(first + i) and wait for it, while the first flush is held
// until every record is written; the held flush then fails when `fail` is set.
std::vector<Outcome> write_behind_a_held_flush(CommitLog& log, GroupFs& fs, int n, uint64_t first,
                                               bool fail) {
  std::vector<Outcome> out(n);
  std::latch written(n);
  fs.hold_next_flush();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto ticket = log.write(sample_event(first + i));
        written.count_down();
        if (!ticket) {
          out[i].count = std::unexpected(std::move(ticket.error()));
          return;
        }
        out[i].ticket = *ticket;
        out[i].count = log.wait_durable(*ticket);
        out[i].acked_at = fs.tick();
      });
    }
    written.wait();
    EXPECT_TRUE(fs.wait_held()) << "no flush started";
    fs.fail_flushes = fail;
    fs.release();
  }
  return out;
}

// End offset in the active file of the record with each seq.
std::vector<uint64_t> line_ends(const std::string& path) {
  std::vector<uint64_t> ends;
  const std::string text = read_file(path);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ends.push_back(at + 1);
  }
  return ends;
}

TEST(CommitLogGroup, EveryAcknowledgementFollowsAFlushThatCoveredItsRecord) {
  constexpr int kThreads = 16;
  TempDir dir;
  GroupFs fs;
  CommitLog log = open_commit_log(dir, fs);
  const auto outcomes = write_behind_a_held_flush(log, fs, kThreads, 0, /*fail=*/false);

  const std::vector<uint64_t> ends = line_ends(dir / "events.log");
  ASSERT_EQ(ends.size(), static_cast<size_t>(kThreads));
  const auto flushes = fs.flushes();
  std::set<uint64_t> counts;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.count) << o.count.error().one_line();
    ASSERT_GE(*o.count, 1u);
    ASSERT_LE(*o.count, static_cast<uint64_t>(kThreads));
    counts.insert(*o.count);
    const uint64_t end = ends[*o.count - 1];
    EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(),
                            [&](const GroupFs::Flush& f) {
                              return f.ok && f.done_at < o.acked_at && f.covered >= end;
                            }))
        << "record " << *o.count << " (ending at " << end
        << ") was acknowledged before any flush covered it";
  }
  EXPECT_EQ(counts.size(), static_cast<size_t>(kThreads));
  // The held flush took only the records written before it started; every later one was written
  // while it was held, so one more flush covers them all.
  EXPECT_LE(flushes.size(), 2u);
  EXPECT_EQ(log.durable_count(), static_cast<uint64_t>(kThreads));

  std::set<std::string> events;
  for (const auto& r : read_whole_chain(dir.path())) events.insert(r.event);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(events.count(sample_event(i)), 1u) << i;
}

TEST(CommitLogFailure, AFailedFlushFailsEveryRecordItDidNotMakeDurable) {
  constexpr int kThreads = 8;
  TempDir dir;
  GroupFs fs;
  CommitLog log = open_commit_log(dir, fs);
  auto first = log.write(sample_event(100));
  ASSERT_TRUE(first);
  EXPECT_EQ(log.wait_durable(*first), 1u);
  EXPECT_EQ(log.append(sample_event(101)), 2u);
  const std::string durable_text = read_file(dir / "events.log");

  const auto outcomes = write_behind_a_held_flush(log, fs, kThreads, 0, /*fail=*/true);
  const std::vector<std::string> flush_error{"append to " + dir / "events.log",
                                             "Input/output error (os error 5)"};
  for (const Outcome& o : outcomes) {
    ASSERT_FALSE(o.count);
    EXPECT_EQ(o.count.error().chain(), flush_error);
  }
  EXPECT_EQ(read_file(dir / "events.log"), durable_text);
  EXPECT_EQ(log.durable_count(), 2u);
  fs.fail_flushes = false;

  // The next record continues the chain from the last durable one and takes the count that one
  // of the lost records had; that record's ticket still fails.
  auto next = log.write(sample_event(200));
  ASSERT_TRUE(next) << next.error().one_line();
  EXPECT_EQ(next->count, 3u);
  EXPECT_EQ(log.wait_durable(*next), 3u);
  int same_count = 0;
  for (const Outcome& o : outcomes) {
    same_count += o.ticket.count == next->count;
    auto again = log.wait_durable(o.ticket);
    ASSERT_FALSE(again) << "lost record " << o.ticket.count << " acknowledged";
    EXPECT_EQ(again.error().chain(), flush_error);
  }
  EXPECT_EQ(same_count, 1);
  // A record acknowledged before the failure stays acknowledged.
  EXPECT_EQ(log.wait_durable(*first), 1u);

  const auto records = read_whole_chain(dir.path());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].event, sample_event(101));
  EXPECT_EQ(records[2].event, sample_event(200));
}

// A write that fails while a flush is under way closes the log's file and discards the records
// the flush was covering; the flush goes on with a descriptor that is still the one it took.
TEST(CommitLogFailure, AWriteFailingDuringAFlushDiscardsItsRecords) {
  TempDir dir;
  GroupFs fs;
  CommitLog log = open_commit_log(dir, fs);
  ASSERT_EQ(log.append(sample_event(0)), 1u);
  const std::string durable_text = read_file(dir / "events.log");

  fs.hold_next_flush();
  auto ticket = log.write(sample_event(1));
  ASSERT_TRUE(ticket);
  Result<uint64_t> led = 0;
  std::jthread leader([&] { led = log.wait_durable(*ticket); });
  ASSERT_TRUE(fs.wait_held());

  fs.fail_writes = true;
  auto failed = log.write(sample_event(2));
  fs.fail_writes = false;
  ASSERT_FALSE(failed);
  const std::vector<std::string> write_error{"append to " + dir / "events.log",
                                             "No space left on device (os error 28)"};
  EXPECT_EQ(failed.error().chain(), write_error);
  fs.release();
  leader.join();

  ASSERT_FALSE(led);
  EXPECT_EQ(led.error().chain(), write_error);
  EXPECT_EQ(fs.bad_descriptors(), 0);
  EXPECT_EQ(read_file(dir / "events.log"), durable_text);
  EXPECT_EQ(log.append(sample_event(3)), 2u);
  const auto records = read_whole_chain(dir.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].event, sample_event(3));
}

// Power fails after some records were written but before a flush covered them: the log that
// comes back holds exactly the acknowledged records, including those a seal flushed into an
// archive on behalf of waiters that had not flushed yet.
TEST(CommitLogCrash, PowerLossKeepsExactlyTheAcknowledgedRecords) {
  struct Case {
    const char* name;
    size_t torn;  // bytes of the first unflushed line that reached the disk anyway
  } cases[] = {
      {"nothing after the last flush reached the disk", 0},
      {"part of the first unflushed line reached the disk", 50},
  };
  // Lines of sample events are ~290 bytes: four to a segment.
  const LogOptions options{.max_log_bytes = 1200};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GroupFs fs;
    {
      CommitLog log = open_commit_log(dir, fs, options);
      // Five records written before any is waited for: the fifth seals the first four.
      std::vector<CommitLog::Ticket> tickets;
      for (uint64_t i = 0; i < 5; ++i) {
        auto t = log.write(sample_event(i));
        ASSERT_TRUE(t) << t.error().one_line();
        tickets.push_back(*t);
      }
      ASSERT_EQ(archives(dir / "events.log")->size(), 1u);
      for (const auto& t : tickets) EXPECT_EQ(log.wait_durable(t), t.count);
      // Written, never waited for, never flushed.
      for (uint64_t i = 5; i < 7; ++i) ASSERT_TRUE(log.write(sample_event(i)));
      EXPECT_EQ(log.durable_count(), 5u);
    }
    fs.power_loss(dir.path(), c.torn);

    ::testing::internal::CaptureStderr();
    auto reopened = open_log(dir.path(), options, /*log_hwm=*/5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reopened) << reopened.error().one_line();
    EXPECT_EQ(reopened->seq(), 5u);
    EXPECT_EQ(err, c.torn ? std::string(kTornTailNote) + "\n" : "");
    const auto records = read_whole_chain(dir.path());
    ASSERT_EQ(records.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].event, sample_event(i));
  }
}

// Many writers over many seals: every record is acknowledged, every archive was wholly flushed
// before it was sealed, and no seal flushed a segment while a group flush of it was running.
TEST(CommitLogRotation, RecordsAcrossSealsAreDurableAndChained) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  TempDir dir;
  GroupFs fs;
  fs.flush_delay_us = 200;
  CommitLog log = open_commit_log(dir, fs, {.max_log_bytes = 1200});
  std::vector<std::vector<Result<uint64_t>>> counts(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          counts[t].push_back(log.append(sample_event(t * kPerThread + i)));
        }
      });
    }
  }
  std::set<uint64_t> acked;
  for (const auto& per_thread : counts) {
    for (const auto& c : per_thread) {
      ASSERT_TRUE(c) << c.error().one_line();
      acked.insert(*c);
    }
  }
  constexpr uint64_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(acked.size(), kTotal);
  EXPECT_EQ(*acked.rbegin(), kTotal);
  EXPECT_EQ(log.durable_count(), kTotal);
  EXPECT_EQ(fs.overlaps(), 0);

  const auto sealed = archives(dir / "events.log");
  ASSERT_GT(sealed->size(), 10u);
  for (const auto& a : *sealed) {
    EXPECT_EQ(fs.flushed_size(a.path), std::filesystem::file_size(a.path)) << a.path;
  }
  const auto records = read_whole_chain(dir.path());
  ASSERT_EQ(records.size(), kTotal);
  std::set<std::string> events;
  for (const auto& r : records) events.insert(r.event);
  EXPECT_EQ(events.size(), kTotal);
}

}  // namespace
}  // namespace tervak::eventlog
