// What one image of the agent tells the next about the groups it hands over.
#include "agent/handover.h"

#include <gtest/gtest.h>

namespace tervak::agent {
namespace {

TEST(HandoverText, ReadsBackWhatWasWrittenAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Handover> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"local=3 stallable=4 memfd=0", Handover{3, 4, 0, std::nullopt}},
      {"local=9", Handover{9, std::nullopt, std::nullopt, std::nullopt}},
      {"", Handover{}},
      {"memfd=1 local=5", Handover{5, std::nullopt, 1, std::nullopt}},
      // A standard stream is never a handed group; nor is anything that is not a number.
      {"local=2", std::nullopt},
      {"local=-1", std::nullopt},
      {"local=3x", std::nullopt},
      {"local=", std::nullopt},
      {"local", std::nullopt},
      {"local=3 local=4", std::nullopt},
      {"other=3", std::nullopt},
      {"local=99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_handover(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidInput) << c.text;
      continue;
    }
    EXPECT_EQ(*got, *c.want) << c.text;
    EXPECT_EQ(parse_handover(handover_text(*got)).value(), *got) << c.text;
  }
}

}  // namespace
}  // namespace tervak::agent
