// Its own program: the report counter is per process, so only a fresh process shows where it
// starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "connector/local_connector.h"
#include "support/temp_dir.h"

namespace tervak::connector {
namespace {

TEST(ReportSeq, FirstReportOfAProcessIsZeroThenCounts) {
  testing::TempDir inbox;
  platform::FixedClock clock(1700000000);
  LocalConnector conn(inbox.path(), platform::real_fs(), clock);
  records::ReportBatch batch;
  batch.host_id = "h";
  batch.sent_at = 5;
  ASSERT_TRUE(conn.report(batch));
  // Another connector in the same process continues the same count.
  LocalConnector other(inbox.path(), platform::real_fs(), clock);
  ASSERT_TRUE(other.report(batch));

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(inbox / "spool")) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"report-h-5-1700000000000000000-0.json",
                                          "report-h-5-1700000000000000000-1.json"}));
}

}  // namespace
}  // namespace tervak::connector
