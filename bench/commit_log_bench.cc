// Durable appends per second through the group commit, 8 threads sharing one CommitLog, next to
// the serial bound measured in the same run on the same disk: one thread appending through
// EventLog, each record written and flushed before the next, as appends went when every caller
// took them in turn under one lock.
//   append/serial            EventLog::append in a loop
//   append/group/threads:8   CommitLog::append from 8 threads; its counter `vs_serial` is its
//                            rate over the serial one, `records_per_flush` how many records one
//                            fdatasync covered on average
// Every run starts from an empty data directory.
//
// Usage: commit_log_bench [benchmark flags] [dir]
// Files go to `dir` (default: a new directory under the current one), which is removed at exit.
// Run it from a directory on the disk the data directory would live on, not on tmpfs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "eventlog/commit_log.h"
#include "eventlog/event_log.h"
#include "platform/fs.h"
#include "support.h"

namespace {

using tervak::bench::event_text;
using tervak::eventlog::CommitLog;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;

std::string& root() {
  static std::string dir;
  return dir;
}

// Appends per second of the last serial run; 0 until one ran.
double serial_rate = 0;

// Counts fdatasync calls; thread-safe.
class CountingFs : public tervak::platform::ForwardingFs {
 public:
  CountingFs() : ForwardingFs(tervak::platform::real_fs()) {}
  tervak::Result<void> fdatasync(int fd) override {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return ForwardingFs::fdatasync(fd);
  }
  std::atomic<uint64_t> flushes{0};
};

std::string fresh_dir(const std::string& name) {
  const std::string dir = root() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void append_serial(benchmark::State& state) {
  CountingFs fs;
  auto log = tervak::eventlog::open_log(fresh_dir("serial"), {}, 0, fs);
  if (!log) {
    state.SkipWithError(log.error().one_line().c_str());
    return;
  }
  uint64_t n = 0;
  Clock::time_point t0;
  for (auto _ : state) {
    if (n == 0) t0 = Clock::now();
    if (auto r = log->append(event_text(n++)); !r) {
      state.SkipWithError(r.error().one_line().c_str());
      break;
    }
  }
  if (n == 0) return;
  serial_rate = static_cast<double>(n) / seconds_since(t0);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["records_per_flush"] =
      static_cast<double>(n) / static_cast<double>(fs.flushes.load());
}

// What the threads of one group run share; set up and torn down by thread 0, outside the loop
// (the framework starts and ends every thread's loop together).
struct Group {
  CountingFs fs;
  std::optional<CommitLog> log;
  std::atomic<uint64_t> next{0};
  Clock::time_point t0;  // written by the thread that takes record 0
};
std::unique_ptr<Group> group;

void append_group(benchmark::State& state) {
  if (state.thread_index() == 0) {
    group = std::make_unique<Group>();
    auto log = tervak::eventlog::open_log(fresh_dir("group"), {}, 0, group->fs);
    if (!log) {
      state.SkipWithError(log.error().one_line().c_str());
    } else {
      group->log.emplace(std::move(*log));
    }
  }
  for (auto _ : state) {
    Group& g = *group;
    if (!g.log) break;
    const uint64_t n = g.next.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) g.t0 = Clock::now();
    if (auto r = g.log->append(event_text(n)); !r) {
      state.SkipWithError(r.error().one_line().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    const uint64_t total = group->next.load();
    if (total != 0) {
      const double rate = static_cast<double>(total) / seconds_since(group->t0);
      // Only thread 0 sets these, so the framework's sum over the threads is this value.
      state.counters["appends_per_s"] = rate;
      if (serial_rate > 0) state.counters["vs_serial"] = rate / serial_rate;
      state.counters["records_per_flush"] =
          static_cast<double>(total) / static_cast<double>(group->fs.flushes.load());
    }
    group.reset();
  }
}

BENCHMARK(append_serial)->Name("append/serial")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(append_group)
    ->Name("append/group")
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  root() = tervak::bench::work_dir(argc, argv, "commit-log-bench");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root());
  return 0;
}
