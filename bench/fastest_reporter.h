// A console reporter that also keeps the fastest repetition of each benchmark, so a bench can
// print its ratios against the reference measured in the same run. The fastest, because other
// jobs on the machine only ever add time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervak::bench {

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  enum class Time { kReal, kCpu };
  explicit FastestReporter(Time time) : time_(time) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double per_unit =
          time_ == Time::kReal ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      const double secs = per_unit / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, fresh] = seconds_.try_emplace(run.run_name.str(), secs);
      if (!fresh) it->second = std::min(it->second, secs);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The fastest time of `num` over that of `den`, when both ran and `den` took time.
  std::optional<double> ratio(const std::string& num, const std::string& den) const {
    auto a = seconds_.find(num);
    auto b = seconds_.find(den);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

 private:
  Time time_;
  std::map<std::string, double> seconds_;  // seconds per iteration, by benchmark name
};

}  // namespace tervak::bench
