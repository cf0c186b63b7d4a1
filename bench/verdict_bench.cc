// Verdicts per second through the exec decision path with 8 execs decided at once, next to the
// serial bound measured in the same run on the same disk: one durable append (write + fdatasync)
// at a time, as verdicts went when each was flushed under the one decision lock.
//
// The decider is asked as the authoriser's workers ask it, with records of a real program file
// (examined and hashed each time, the digest cache off), so everything but the kernel and the
// process start is measured: examination, judgement, recording with group commit.
//
// Usage: verdict_bench [dir] [verdicts per thread]
// Files go to `dir` (default: a new directory under the current one), removed at exit. Run it
// from a directory on the disk the data directory would live on, not on tmpfs.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "enforce/decider.h"
#include "eventlog/event_log.h"
#include "platform/fs.h"
#include "support.h"

namespace {

using namespace tervak;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;

// Counts the log's flushes; thread-safe.
class CountingFs : public platform::ForwardingFs {
 public:
  CountingFs() : ForwardingFs(platform::real_fs()) {}
  Result<void> fdatasync(int fd) override {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return ForwardingFs::fdatasync(fd);
  }
  std::atomic<uint64_t> flushes{0};
};

struct Rate {
  double per_second = 0;
  double per_flush = 0;  // verdicts one fdatasync covered on average
};

exec::ExecFile file_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) bench::die("stat " + path);
  exec::ExecFile f;
  f.path = path;
  f.status.dev = static_cast<int64_t>(st.st_dev);
  f.status.ino = st.st_ino;
  f.status.size = st.st_size;
  f.status.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  f.status.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  f.status.uid = st.st_uid;
  f.status.mode = st.st_mode;
  return f;
}

// Verdicts per second with `threads` callers deciding `per_thread` execs each.
Rate decide_rate(const std::string& data, const std::string& prog, int threads, int per_thread) {
  std::filesystem::create_directories(data);
  const std::string body = bench::event_text(0);  // stands in for the program's bytes
  bench::put(prog, body, 0755);
  const core::Sha256 digest =
      core::sha256(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  core::PolicyDoc policy =
      bench::allow_policy(core::Mode::kEnforce, {{"prog", core::MatchHash{digest}}});
  CountingFs counting;
  auto log = eventlog::open_log(data, {}, 0, counting);
  if (!log) bench::die(log.error().one_line());
  enforce::EnforceOptions options;
  options.os_allow = true;
  options.own_pid = ::getpid();
  enforce::GuardedStore store;
  // No digest cache: every verdict examines and hashes the file.
  enforce::Enforcement state(std::move(policy), std::move(*log), 0, store, options);
  enforce::Decider decider(state);
  const exec::ExecFile file = file_of(prog);
  std::atomic<int> denied{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        exec::ExecRequest request;
        request.file = &file;
        request.pid = 1;
        request.deadline_ns = platform::monotonic_now_ns() + 4'000'000'000;
        if (decider.decide(request) == exec::AuthResult::kDeny) ++denied;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)state.close();
  if (denied.load() != 0) bench::die("the allowed program was denied");
  const double verdicts = threads * per_thread;
  return {verdicts / seconds, verdicts / std::max<double>(1, counting.flushes.load())};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = bench::work_dir(argc, argv, "verdict_bench");
  const int per_thread = static_cast<int>(bench::arg_or(argc, argv, 2, 500));
  const double serial =
      bench::append_floor(root + "/floor.log", bench::event_text(1), kThreads * per_thread);
  const Rate one = decide_rate(root + "/data1", root + "/prog1", 1, kThreads * per_thread / 4);
  const Rate eight = decide_rate(root + "/data8", root + "/prog8", kThreads, per_thread);
  std::filesystem::remove_all(root);
  fmt::print("serial bound (write + fdatasync, one at a time): {:9.0f} verdicts/s\n", serial);
  fmt::print(
      "decision path, 1 exec at a time:                  {:9.0f} verdicts/s ({:.2f}x), {:.2f} "
      "verdicts a flush\n",
      one.per_second, one.per_second / serial, one.per_flush);
  fmt::print(
      "decision path, {} execs at once:                   {:9.0f} verdicts/s ({:.2f}x), {:.2f} "
      "verdicts a flush\n",
      kThreads, eight.per_second, eight.per_second / serial, eight.per_flush);
  return 0;
}
