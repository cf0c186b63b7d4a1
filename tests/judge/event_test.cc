// The subject of an event: owned copies of what is given, nothing checked or normalised.
#include "judge/event.h"

#include <gtest/gtest.h>

#include <optional>

namespace tervak::judge {
namespace {

TEST(Subject, CopiesWhatIsGiven) {
  const records::SubjectRef full = subject("/usr/bin/ls", "AB01", "Some Publisher");
  EXPECT_EQ(full.path, "/usr/bin/ls");
  EXPECT_EQ(full.sha256_hex, "AB01") << "copied as given, not normalised";
  EXPECT_EQ(full.publisher, "Some Publisher");
  const records::SubjectRef bare = subject("relative/../path", std::nullopt, std::nullopt);
  EXPECT_EQ(bare.path, "relative/../path");
  EXPECT_FALSE(bare.sha256_hex.has_value());
  EXPECT_FALSE(bare.publisher.has_value());
}

}  // namespace
}  // namespace tervak::judge
