// Kills a process that is appending, at random moments, and checks that every record it was told
// had been appended is in the log, that the chain is whole, and that the log opens again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "eventlog/event_log.h"
#include "eventlog/segments.h"
#include "log_support.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::TempDir;

constexpr LogOptions kOptions{.max_log_bytes =
                                  8192};  // small segments: crashes around rotation too

// The child: appends until killed, writing each acknowledged count to `out`.
[[noreturn]] void append_forever(const std::string& dir, uint64_t hwm, int out) {
  auto log = open_log(dir, kOptions, hwm);
  if (!log) _exit(2);
  for (int i = 0; i < 1000000; ++i) {
    auto n = log->append(testing::sample_event(log->seq(), 400));
    if (!n) _exit(3);
    const uint64_t count = *n;
    if (::write(out, &count, sizeof count) != sizeof count) _exit(4);
  }
  _exit(0);
}

// Runs one child for `run_for`, kills it, and returns the highest count it acknowledged.
uint64_t run_and_kill(const std::string& dir, uint64_t hwm, std::chrono::milliseconds run_for) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return hwm;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    append_forever(dir, hwm, fds[1]);
  }
  ::close(fds[1]);
  uint64_t acked = hwm;
  const auto read_counts = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      uint64_t buf[64];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      // Counts are 8 bytes written atomically into a pipe, so reads never split one.
      for (ssize_t i = 0; i < n / 8; ++i) acked = std::max(acked, buf[i]);
      timeout_ms = 0;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + run_for;
  while (std::chrono::steady_clock::now() < deadline) read_counts(1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  read_counts(-1);  // the rest, up to end of file now that the child is gone
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited " << status;
  return acked;
}

TEST(EventLogCrash, AcknowledgedRecordsSurviveAKillAtAnyMoment) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run_ms(5, 150);

  TempDir dir;
  uint64_t acked = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    acked = run_and_kill(dir.path(), acked, std::chrono::milliseconds(run_ms(rng)));
    if (round % 2 == 1) {
      // A crash mid-write under power loss leaves part of an un-acknowledged line behind.
      const std::string torn = R"({"seq":)" + std::to_string(acked + 1000) + R"(,"prev":"00)";
      FILE* f = std::fopen((dir / "events.log").c_str(), "a");
      ASSERT_NE(f, nullptr);
      std::fputs(torn.c_str(), f);
      std::fclose(f);
    }

    ::testing::internal::CaptureStderr();
    auto log = open_log(dir.path(), kOptions, acked);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log) << log.error().one_line();
    EXPECT_GE(log->seq(), acked);
    if (round % 2 == 1) {
      EXPECT_EQ(err, std::string(kTornTailNote) + "\n");
    }
    const auto records = testing::read_whole_chain(dir.path());
    EXPECT_EQ(records.size(), log->seq());
    if (HasFailure()) return;
  }
  EXPECT_GT(acked, 0u);
}

}  // namespace
}  // namespace tervak::eventlog
