// A writer that rotates and prunes every few records, against the two things that meet it in
// the field: a kill at any moment (every acknowledged record survives and the log verifies after
// the restart) and a verifier running beside it (it never reports damage that is not there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "eventlog/event_log.h"
#include "eventlog/verify.h"
#include "log_support.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::TempDir;

// About four records per segment, and a size limit that prunes at every rotation.
constexpr LogOptions kRotating{.max_log_bytes = 2000, .retain_bytes = 3000};

// The child: appends until killed, writing each acknowledged count to `out`.
[[noreturn]] void append_rotating(const std::string& dir, uint64_t hwm, int out) {
  auto log = open_log(dir, kRotating, hwm);
  if (!log) _exit(2);
  for (int i = 0; i < 1000000; ++i) {
    auto n = log->append(testing::sample_event(log->seq(), 400));
    if (!n) _exit(3);
    const uint64_t count = *n;
    if (::write(out, &count, sizeof count) != sizeof count) _exit(4);
  }
  _exit(0);
}

class Writer {
 public:
  Writer(const std::string& dir, uint64_t hwm) : acked_(hwm) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Prune notes would only clutter the test's output.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      append_rotating(dir, hwm, fds[1]);
    }
    ::close(fds[1]);
    in_ = fds[0];
  }
  ~Writer() {
    kill();
    ::close(in_);
  }

  // The highest count acknowledged so far, reading whatever the pipe holds within `timeout_ms`.
  uint64_t acked(int timeout_ms = 0) {
    pollfd p{in_, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      uint64_t buf[64];
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n <= 0) break;
      // Counts are 8 bytes written atomically into a pipe, so reads never split one.
      for (ssize_t i = 0; i < n / 8; ++i) acked_ = std::max(acked_, buf[i]);
      timeout_ms = 0;
    }
    return acked_;
  }

  // Kills the writer and returns every count it acknowledged.
  uint64_t kill() {
    if (pid_ <= 0) return acked_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exited " << status;
    return acked(-1);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  uint64_t acked_;
};

TEST(RetentionCrash, KilledWriterLosesNothingAcknowledgedAndTheLogVerifies) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run_ms(20, 400);

  TempDir dir;
  uint64_t acked = 0;
  bool pruned = false;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Writer writer(dir.path(), acked);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms(rng));
      while (std::chrono::steady_clock::now() < deadline) writer.acked(1);
      acked = writer.kill();
    }
    // The restarted agent opens against its high-water count: nothing acknowledged is gone.
    ::testing::internal::CaptureStderr();
    auto log = open_log(dir.path(), kRotating, acked);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log) << log.error().one_line();
    auto r = verify_chain(dir / "events.log");
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_GE(r->next_seq, acked);
    EXPECT_EQ(r->next_seq, log->seq());
    pruned = pruned || r->base.has_value();
  }
  EXPECT_GT(acked, 0u);
  EXPECT_TRUE(pruned);
}

TEST(RetentionCrash, VerifierBesideARotatingWriterNeverReportsDamage) {
  TempDir dir;
  Writer writer(dir.path(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int walks = 0;
  bool pruned = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t before = writer.acked();
    auto r = verify_chain(dir / "events.log");
    ASSERT_TRUE(r) << "walk " << walks << ": " << r.error().one_line();
    // Whatever was acknowledged before the walk began is accounted for.
    EXPECT_GE(r->next_seq, before);
    pruned = pruned || r->base.has_value();
    ++walks;
  }
  writer.kill();
  EXPECT_GT(walks, 10);
  EXPECT_TRUE(pruned);
}

}  // namespace
}  // namespace tervak::eventlog
