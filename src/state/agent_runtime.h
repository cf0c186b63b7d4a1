// The running agent's runtime file, `state/agent.json`: which long-running command holds the data
// directory, as whom (its pid) and how it was started. The agent writes it once it holds the
// writer lock and removes it before the lock is released (Store::mark_running); a killed agent
// leaves it behind, so a reader believes it only while the lock's holder is the very pid it names
// (Store::writer_pid). It is a convenience for the operator's view, never an input to a decision.
//
// {"command":"enforce","observe":true,"os_allow":true,"pid":1234,"started_at":1700000000}
// and, while an `enforce` run has no policy yet and waits for its first one, "waiting":true (the
// agent rewrites the file without it once that policy is in force).
// Pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervak::state {

inline constexpr char kAgentFileName[] = "agent.json";
// The largest runtime file believed; anything longer is not one the agent wrote.
inline constexpr size_t kAgentFileCap = 4096;

struct AgentRuntime {
  pid_t pid = 0;
  // The subcommand: "enforce" or "watch".
  std::string command;
  bool observe = false;
  bool os_allow = false;
  // Wall-clock Unix seconds.
  int64_t started_at = 0;
  // No policy is in force yet: nothing is judged, no exec is held, until one arrives.
  bool waiting = false;

  bool operator==(const AgentRuntime&) const = default;
};

std::string encode_agent_runtime(const AgentRuntime& rt);

// The record of `text`, or nothing when it is not one: not a JSON object, over the cap, a
// missing or mistyped field, a pid below 1, a command other than enforce or watch. Unknown
// fields are ignored; an absent "waiting" is false.
std::optional<AgentRuntime> parse_agent_runtime(std::string_view text);

}  // namespace tervak::state
