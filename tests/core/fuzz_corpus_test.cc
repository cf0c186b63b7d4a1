// The fuzzers' seed corpora must hold valid documents, or fuzzing starts from rejections only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/package_decode.h"
#include "core/policy_decode.h"
#include "core/signed.h"
#include "core/trust_caps.h"

namespace tervak::core {
namespace {

// Reads every entry of one corpus directory as a pair of file name and full content. A missing
// directory makes directory_iterator throw, which also fails the test.
std::vector<std::pair<std::string, std::string>> seeds(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TERVAK_SOURCE_DIR) +
                                                               "/fuzz/corpus/" + target)) {
    // Binary mode keeps the bytes exactly as stored.
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // An empty corpus would otherwise pass, because the loops over it would check nothing.
  EXPECT_FALSE(out.empty()) << target;
  return out;
}

// Only a view: the string must outlive the span. In the loops below, content lives long enough.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each corpus goes through its own decoder, and the trace names the seed that failed. The error is
// read only when decoding fails.
TEST(FuzzCorpus, SeedsAreValidDocuments) {
  for (const auto& [name, content] : seeds("policy")) {
    SCOPED_TRACE("policy/" + name);
    auto doc = decode_policy(bytes(content));
    EXPECT_TRUE(doc) << doc.error().message();
  }
  for (const auto& [name, content] : seeds("package")) {
    SCOPED_TRACE("package/" + name);
    auto doc = decode_package(bytes(content));
    EXPECT_TRUE(doc) << doc.error().message();
  }
  for (const auto& [name, content] : seeds("envelope")) {
    SCOPED_TRACE("envelope/" + name);
    auto doc = decode_payload(bytes(content));
    EXPECT_TRUE(doc) << doc.error().display();
  }
  for (const auto& [name, content] : seeds("anchor_caps")) {
    SCOPED_TRACE("anchor_caps/" + name);
    auto caps = parse_anchor_caps(content);
    EXPECT_TRUE(caps) << caps.error().message();
  }
}

}  // namespace
}  // namespace tervak::core
