// The agent's posture as `status` (and `run`, before its spool) prints it, and as `tervak-ctl
// status` begins its read-only view: program and version, the enforcement backend, the
// connector, exactly one policy line and, when a verified update descriptor is pending, an update
// line. Labels are padded so the colons line up. The documents' texts (ids, versions, a rejection
// reason) are escaped bare (core::escaped), so a signed field cannot move the cursor or turn a
// line around. Pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy.h"
#include "state/active.h"
#include "state/agent_runtime.h"

namespace tervak::state {

// The backend this build would enforce with, as the backend line names it.
std::string_view backend_description();

// The status text for a refresh result, the policy kind's rollback floor and the connector's
// egress flag. The policy line is the first that applies: active (with an expiry suffix),
// rejected, lost (a floor above 0 but no policy), none. Validity of the pending update is
// judged against `active.now`, the effective time of the refresh, never a fresh clock reading.
std::string format_status(const Active& active, uint64_t policy_floor, bool egresses);

// The operator's `agent` line: whether an agent holds the data directory, its pid and its
// effective mode (the command's flags with the policy's mode). `holder` is the writer lock's
// holder (Store::writer_pid), `runtime` the runtime file when one was read and parsed, `policy`
// the policy in force. The runtime file is believed only when the holder is the pid it names:
// a file left by a killed agent reads "not running".
std::string agent_line(std::optional<pid_t> holder, const std::optional<AgentRuntime>& runtime,
                       const core::PolicyDoc* policy);

}  // namespace tervak::state
