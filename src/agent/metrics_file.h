// The agent's metrics in the Prometheus text format, for node_exporter's textfile collector
// (`enforce --metrics-file PATH`, off by default). The supervision loop hands the writer the
// run's enforcement state once a tick; the writer samples it and replaces the file whole (a
// temporary file beside it, then a rename, mode 0644), so a scrape never reads half a file. A
// dead agent writes nothing more: monitoring tells it from the file's age
// (node_textfile_mtime_seconds), never from a gauge it would have had to write.
//
// The metrics (counters count from the agent's start):
//   tervak_agent_up                         1 while the agent runs; 0 written at a clean stop
//   tervak_agent_start_time_seconds         when this agent started
//   tervak_agent_observe                    1 under --observe (nothing is denied)
//   tervak_verdicts_total{decision,enforced}  verdicts recorded, by decision and whether acted on
//   tervak_fail_opens_total{token}          answers given without a judgement, every token shown
//   tervak_policy_info{policy_id,mode}      1, naming the policy in force
//   tervak_policy_version{policy_id}        its version
//   tervak_policy_adopted_time_seconds      when this agent put that version in force
//   tervak_log_records                      records in the event log's chain (durable)
//   tervak_native_hook_active               1 while a native-code hook is active; 0 until one
//                                           exists
//
// Not thread-safe: one writer, on the supervision loop's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/policy.h"
#include "enforce/enforcement.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "recording/verdict_counts.h"

namespace tervak::agent {

// One sample of what the file says.
struct MetricsSample {
  bool up = true;
  int64_t started_at = 0;
  bool observe = false;
  recording::VerdictTally tally;
  std::optional<std::string> policy_id;  // none: no policy in force (the run has closed)
  core::Mode mode = core::Mode::kObserve;
  uint64_t policy_version = 0;
  int64_t policy_adopted_at = 0;
  uint64_t log_records = 0;
  bool native_hook_active = false;
};

// The file's text. Pure.
std::string metrics_text(const MetricsSample& sample);

class MetricsFile {
 public:
  // `fs` and `clock` must outlive the writer.
  MetricsFile(platform::Fs& fs, platform::Clock& clock, std::string path, bool observe,
              int64_t started_at);

  // Samples `enforcement` and writes the file. A failure is warned of once (and its end said),
  // never returned: metrics must not stop an agent that judges.
  void tick(const enforce::Enforcement& enforcement);
  // The last sample, with tervak_agent_up 0: the agent stops cleanly. Call before the run closes.
  void stopped(const enforce::Enforcement& enforcement);

  // Writes `sample` now: the temporary file, then the rename.
  Result<void> write(const MetricsSample& sample);

 private:
  void sample(const enforce::Enforcement& enforcement);
  void report(const Result<void>& written);

  platform::Fs& fs_;
  platform::Clock& clock_;
  std::string path_;
  std::string temp_;
  MetricsSample last_;
  std::optional<std::string> failing_;  // the failure last warned of
};

}  // namespace tervak::agent
