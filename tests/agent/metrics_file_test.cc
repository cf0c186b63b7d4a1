// The metrics file as the textfile collector reads it: the exact text of a sample, and a write
// that fails leaving neither half a file nor its temporary behind.
#include "agent/metrics_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

// Compares the whole text, so the order of families, their HELP and TYPE lines and the samples at
// zero are all part of the contract. Up, observe and the native hook are not set below and come
// out as 1, 0 and 0.
TEST(MetricsText, EveryFamilyWithItsLabels) {
  MetricsSample s;
  s.started_at = 1700000000;
  // The outer index is the decision, the inner one whether it was enforced: {5, 0} becomes
  // allow/false 5 and allow/true 0, {2, 7} becomes deny/false 2 and deny/true 7. Four different
  // numbers expose swapped indices.
  s.tally.verdicts = {{{5, 0}, {2, 7}}};
  // The index follows the order in which the tokens are printed: queue_timeout is 0, deadline is
  // 1. The other tokens must still appear, with 0.
  s.tally.fail_opens[1] = 4;  // deadline
  // The quotes must be escaped in the label value, in both families that carry the policy id.
  s.policy_id = "corp \"eu\"";
  s.mode = core::Mode::kEnforce;
  s.policy_version = 12;
  s.policy_adopted_at = 1700000100;
  s.log_records = 14;
  EXPECT_EQ(metrics_text(s),
            "# HELP tervak_agent_up Whether the agent runs (1) or stopped cleanly (0).\n"
            "# TYPE tervak_agent_up gauge\n"
            "tervak_agent_up 1\n"
            "# HELP tervak_agent_start_time_seconds When the agent started, Unix seconds.\n"
            "# TYPE tervak_agent_start_time_seconds gauge\n"
            "tervak_agent_start_time_seconds 1700000000\n"
            "# HELP tervak_agent_observe Whether the agent only observes (--observe).\n"
            "# TYPE tervak_agent_observe gauge\n"
            "tervak_agent_observe 0\n"
            "# HELP tervak_verdicts_total Verdicts recorded since the agent started, by decision "
            "and whether acted on.\n"
            "# TYPE tervak_verdicts_total counter\n"
            "tervak_verdicts_total{decision=\"allow\",enforced=\"false\"} 5\n"
            "tervak_verdicts_total{decision=\"allow\",enforced=\"true\"} 0\n"
            "tervak_verdicts_total{decision=\"deny\",enforced=\"false\"} 2\n"
            "tervak_verdicts_total{decision=\"deny\",enforced=\"true\"} 7\n"
            "# HELP tervak_fail_opens_total Execs answered without a judgement since the agent "
            "started, by token.\n"
            "# TYPE tervak_fail_opens_total counter\n"
            "tervak_fail_opens_total{token=\"queue_timeout\"} 0\n"
            "tervak_fail_opens_total{token=\"deadline\"} 4\n"
            "tervak_fail_opens_total{token=\"stopping\"} 0\n"
            "tervak_fail_opens_total{token=\"unjudgeable\"} 0\n"
            "tervak_fail_opens_total{token=\"descriptor_cap\"} 0\n"
            "tervak_fail_opens_total{token=\"queue_overflow\"} 0\n"
            "tervak_fail_opens_total{token=\"no_memory\"} 0\n"
            "# HELP tervak_policy_info The policy in force, by id and mode.\n"
            "# TYPE tervak_policy_info gauge\n"
            "tervak_policy_info{policy_id=\"corp \\\"eu\\\"\",mode=\"enforce\"} 1\n"
            "# HELP tervak_policy_version The version of the policy in force.\n"
            "# TYPE tervak_policy_version gauge\n"
            "tervak_policy_version{policy_id=\"corp \\\"eu\\\"\"} 12\n"
            "# HELP tervak_policy_adopted_time_seconds When the agent put that version in force, "
            "Unix seconds.\n"
            "# TYPE tervak_policy_adopted_time_seconds gauge\n"
            "tervak_policy_adopted_time_seconds 1700000100\n"
            "# HELP tervak_log_records Records in the event log's chain, all durable.\n"
            "# TYPE tervak_log_records gauge\n"
            "tervak_log_records 14\n"
            "# HELP tervak_native_hook_active Whether a native-code hook is active.\n"
            "# TYPE tervak_native_hook_active gauge\n"
            "tervak_native_hook_active 0\n");
}

TEST(MetricsFileWrite, AFailedWriteLeavesThePreviousFileWhole) {
  testing::TempDir dir;
  const std::string path = dir / "tervak.prom";
  class FullDisk : public platform::ForwardingFs {
   public:
    FullDisk() : ForwardingFs(platform::real_fs()) {}
    bool full = false;
    // Only writes fail once full is set; other calls still reach the real file system. The failure
    // therefore strikes after the temporary file could be opened, and its removal can succeed.
    Result<size_t> write(int fd, std::span<const std::byte> buf) override {
      if (full) return std::unexpected(Error::os(ENOSPC));
      return ForwardingFs::write(fd, buf);
    }
  } fs;
  platform::FixedClock clock(1700000000);
  MetricsFile file(fs, clock, path, false, 1700000000);
  MetricsSample s;
  s.log_records = 1;
  // The first write must succeed so that the second has an earlier file to put at risk.
  ASSERT_TRUE(file.write(s));
  const std::string before = testing::read_file(path);

  fs.full = true;
  // A changed sample makes the comparison mean something: with the same count, a replaced file
  // could equal the old one byte for byte.
  s.log_records = 2;
  auto r = file.write(s);
  ASSERT_FALSE(r);
  // The path in the message shows that the new text goes to a temporary beside the target, not
  // into the target itself.
  EXPECT_EQ(r.error().message(), "write " + path + ".tmp");
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace tervak::agent
