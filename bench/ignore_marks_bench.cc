// Repeated starts of one of the host's own programs (/usr/bin/true) under `enforce --os-allow
// --observe` run in this process over every file system, next to the same loop with no agent, in
// the same run: once with no ignore marks (no native-code hook, as on a kernel without one),
// once with them (the hook's part played by a map in this process, since the hook cannot load on
// every kernel). The figure is what the agent adds to the median start in each case; with marks,
// the program and its loader are asked about once and then not at all. Observe: nothing is
// denied, so marking every file system stops nothing on the machine.
//
// Usage (as root): ignore_marks_bench [dir] [samples]
// Defaults: a new directory under the current one; 1000 samples.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/enforce.h"
#include "exec/ignore_marks.h"
#include "platform/stop_signal.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using tervak::bench::die;
using tervak::bench::percentile;
using tervak::bench::start_ms;

constexpr char kProgram[] = "/usr/bin/true";

// Holds the marked files as the hook's map would.
class HeldFiles final : public tervak::exec::IgnoreWitness {
 public:
  tervak::Result<void> vouch(const struct stat& st) override {
    std::lock_guard lock(mu_);
    held_.insert({st.st_dev, st.st_ino});
    return {};
  }
  tervak::Result<void> forget(int64_t dev, uint64_t ino) override {
    std::lock_guard lock(mu_);
    held_.erase({static_cast<dev_t>(dev), static_cast<ino_t>(ino)});
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::pair<dev_t, ino_t>> held_;
};

struct Starts {
  double p50_us = 0;
  double p99_us = 0;
};

Starts measure(int samples) {
  for (int i = 0; i < 50; ++i) (void)start_ms(kProgram);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) us.push_back(start_ms(kProgram) * 1000.0);
  return {percentile(us, 0.5), percentile(us, 0.99)};
}

// The starts with the agent running; `witness` null: no hook, no marks.
Starts under_agent(const tervak::bench::Host& host, HeldFiles* witness, int samples,
                   size_t* held = nullptr) {
  tervak::agent::Enforce cmd;
  cmd.common.data = host.data;
  cmd.common.inbox = host.inbox;
  cmd.os_allow = true;
  cmd.observe = true;
  std::atomic<bool> ready{false};
  tervak::agent::EnforceSeam seam{.native_code = std::nullopt};
  seam.notify = [&ready](std::string_view state) {
    if (state == "READY=1") ready.store(true);
  };
  seam.ignore_witness = [witness](tervak::agent::NativeCodeRun&) -> tervak::exec::IgnoreWitness* {
    return witness;
  };
  tervak::platform::STOP.store(false);
  std::ostringstream out;
  auto run = std::async(std::launch::async, [&] { return tervak::agent::enforce(cmd, out, seam); });
  for (int i = 0; i < 600 && !ready.load(); ++i) {
    if (run.wait_for(50ms) == std::future_status::ready)
      die("the agent did not start: " + out.str());
  }
  if (!ready.load()) die("the agent did not say it was ready");
  const Starts s = measure(samples);
  if (held != nullptr && witness != nullptr) *held = witness->count();
  tervak::platform::STOP.store(true);
  if (auto r = run.get(); !r) die("the agent failed: " + r.error().one_line());
  tervak::platform::STOP.store(false);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("run as root: the agent needs fanotify");
  const std::string dir = tervak::bench::work_dir(argc, argv, "ignore-marks-bench");
  const int samples = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 1000));
  ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
  const auto host = tervak::bench::provision_host(
      dir, tervak::bench::allow_policy(tervak::core::Mode::kEnforce, {}));

  // Rounds of the three, so that the machine's drift over the run falls on each alike.
  constexpr int kRounds = 3;
  std::vector<double> none, asked, marked, none99, asked99, marked99;
  size_t held_count = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Starts a = measure(samples);
    const Starts b = under_agent(host, nullptr, samples);
    HeldFiles held;
    const Starts c = under_agent(host, &held, samples, &held_count);
    none.push_back(a.p50_us);
    none99.push_back(a.p99_us);
    asked.push_back(b.p50_us);
    asked99.push_back(b.p99_us);
    marked.push_back(c.p50_us);
    marked99.push_back(c.p99_us);
  }
  const double base = tervak::bench::median(none);
  fmt::print("repeated start of {} ({} rounds of {} samples each), microseconds, medians\n",
             kProgram, kRounds, samples);
  fmt::print("  no agent            p50 {:8.1f}  p99 {:8.1f}\n", base,
             tervak::bench::median(none99));
  fmt::print("  agent, no marks     p50 {:8.1f}  p99 {:8.1f}  adds {:+.1f}\n",
             tervak::bench::median(asked), tervak::bench::median(asked99),
             tervak::bench::median(asked) - base);
  fmt::print("  agent, ignore marks p50 {:8.1f}  p99 {:8.1f}  adds {:+.1f}\n",
             tervak::bench::median(marked), tervak::bench::median(marked99),
             tervak::bench::median(marked) - base);
  fmt::print("  files the hook would check while marks were in place: {}\n", held_count);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
