// The agent's posture as `status` (and `run`, before its spool) prints it: program and version,
// the enforcement backend, the connector, exactly one policy line and, when a verified update
// descriptor is pending, an update line. Labels are padded so the colons line up.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "agent/ctx.h"
#include "state/active.h"

namespace tervak::agent {

using state::Active;

// The backend this build would enforce with, as the backend line names it.
std::string_view backend_description();

// The status text for a refresh result, the policy kind's rollback floor and the connector's
// egress flag. The policy line is the first that applies: active (with an expiry suffix),
// rejected, lost (a floor above 0 but no policy), none. Validity of the pending update is
// judged against `active.now`, the effective time of the refresh, never a fresh clock reading.
std::string format_status(const Active& active, uint64_t policy_floor, bool egresses);

// format_status of the context, written to `out`. Cannot fail.
void print_status(const Ctx& ctx, std::ostream& out);
void print_status(const Ctx& ctx);  // to standard output

}  // namespace tervak::agent
