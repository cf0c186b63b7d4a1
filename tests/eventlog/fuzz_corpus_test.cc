// The log fuzzers' seed corpora must hold lines and base files that parse, or fuzzing starts
// from rejections only.
#include <gtest/gtest.h>

#include <filesystem>

#include "eventlog/log_format.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

// Reads each entry of the target's corpus directory whole and pairs it with its file name, so a
// failure can name the seed.
std::vector<std::pair<std::string, std::string>> seeds(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TERVAK_SOURCE_DIR) +
                                                               "/fuzz/corpus/" + target)) {
    out.emplace_back(entry.path().filename(), tervak::testing::read_file(entry.path()));
  }
  // An empty directory would let the caller's loop pass without checking one seed.
  EXPECT_FALSE(out.empty()) << target;
  return out;
}

TEST(LogFuzzCorpus, SeedsParse) {
  for (const auto& [name, content] : seeds("record_line")) {
    SCOPED_TRACE("record_line/" + name);
    auto r = parse_record(content);
    ASSERT_TRUE(r) << r.error().one_line();
    // parse_record accepts non-hex text in prev, so the digits and length need their own check.
    EXPECT_TRUE(hex32(r->prev));
  }
  for (const auto& [name, content] : seeds("base_file")) {
    SCOPED_TRACE("base_file/" + name);
    auto cp = parse_checkpoint(content);
    ASSERT_TRUE(cp) << cp.error().one_line();
    // Byte equality makes base seeds canonical: extra white space may parse but fails here.
    EXPECT_EQ(checkpoint_json(*cp), content);
  }
}

}  // namespace
}  // namespace tervak::eventlog
