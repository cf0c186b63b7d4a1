// The runtime file's reader takes only what the agent writes: a round trip, and every other
// text refused rather than half-believed.
#include "state/agent_runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace tervak::state {
namespace {

TEST(AgentRuntime, RoundTripAndRefusals) {
  // The values in order are pid, command, observe, os_allow, started_at and waiting. Both values
  // of waiting go through the round trip.
  const AgentRuntime rt{4321, "enforce", true, false, 1700000000, false};
  EXPECT_EQ(parse_agent_runtime(encode_agent_runtime(rt)), rt);
  const AgentRuntime waiting{4321, "enforce", true, false, 1700000000, /*waiting=*/true};
  EXPECT_EQ(parse_agent_runtime(encode_agent_runtime(waiting)), waiting);

  // Two cases need their exact numbers. 4294967297 is 2^32 + 1 and would become pid 1 if it were
  // cut to 32 bits before the range check. The text over the cap is a good record behind
  // kAgentFileCap + 1 spaces; JSON allows leading spaces, so the length alone is the reason to
  // refuse it.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"not JSON", "pid=4321"},
      {"not an object", "[4321]"},
      {"missing observe", R"({"command":"enforce","os_allow":false,"pid":4321,"started_at":1})"},
      {"pid as text",
       R"({"command":"enforce","observe":true,"os_allow":false,"pid":"4321","started_at":1})"},
      {"pid 0", R"({"command":"enforce","observe":true,"os_allow":false,"pid":0,"started_at":1})"},
      {"pid past pid_t",
       R"({"command":"enforce","observe":true,"os_allow":false,"pid":4294967297,"started_at":1})"},
      {"another command",
       R"({"command":"eval","observe":true,"os_allow":false,"pid":4321,"started_at":1})"},
      {"waiting as text",
       R"({"command":"enforce","observe":true,"os_allow":false,"pid":4321,"started_at":1,)"
       R"("waiting":"yes"})"},
      {"over the cap", std::string(kAgentFileCap + 1, ' ') + encode_agent_runtime(rt)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_agent_runtime(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tervak::state
