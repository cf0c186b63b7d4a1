// The agent's posture as `status` (and `run`, before its spool) prints it, and as `tervak-ctl
// status` begins its read-only view: program and version, the enforcement backend, the
// connector, exactly one policy line and, when a verified update descriptor is pending, an update
// line. Labels are padded so the colons line up. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/active.h"

namespace tervak::state {

// The backend this build would enforce with, as the backend line names it.
std::string_view backend_description();

// The status text for a refresh result, the policy kind's rollback floor and the connector's
// egress flag. The policy line is the first that applies: active (with an expiry suffix),
// rejected, lost (a floor above 0 but no policy), none. Validity of the pending update is
// judged against `active.now`, the effective time of the refresh, never a fresh clock reading.
std::string format_status(const Active& active, uint64_t policy_floor, bool egresses);

}  // namespace tervak::state
