// What learn and allow read from an agent's data directory, each the way the agent (or
// `status`/`events`) reads it: the policy in force through the store's read-only open and the
// refresh's own decision, and the event log verified record by record. Nothing is written and no
// lock is taken, so these run beside a working agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/policy.h"
#include "ctl/commands.h"
#include "ctl/learn.h"
#include "ctl/verified_log.h"
#include "records/event.h"

namespace tervak::ctl {

// The policy the agent has in force with the cached documents of `data` and the trust directory
// (<data>/trust when none is given), or none. Errors: the data directory's (see open_agent_dir),
// the trust directory's and the store's; "the cached policy of {data} is rejected: {why}" when a
// cached policy exists but would not be in force (a draft must not quietly drop its rules).
Result<std::optional<core::PolicyDoc>> policy_in_force(Env& env, const std::string& data,
                                                       const std::optional<std::string>& trust_dir);

struct LogSightings {
  uint64_t records = 0;    // verified records read
  uint64_t learnable = 0;  // verdicts that were sightings (before --since)
};

// Adds every learnable verdict of the event log of `data` at or after `since` to `into`. The
// active segment may end in a torn record (an agent killed mid-write): the records before it
// count. The high-water count is not checked: a log cut short holds fewer sightings, which can
// only narrow a draft. Errors: those of read_verified_log; a chain that does not verify ("event
// log {} does not verify; nothing written"), after which `into` holds the records before the
// break and must not be used.
Result<LogSightings> read_log_sightings(platform::Fs& fs, const std::string& data,
                                        std::optional<int64_t> since, Sightings& into);

// The verdict logged under `seq`, verified with the chain up to it; a break after it leaves it
// verified. Errors: those of read_verified_log, among them the verifier's when the chain breaks
// before the record and, with the high-water count checked, a log cut short whatever `seq`;
// "no verdict #{seq} in the event log of {data}" (kNotFound; a checkpoint or unreadable record
// at `seq` included).
Result<records::EnforcementEvent> find_event(platform::Fs& fs, const std::string& data,
                                             uint64_t seq, HighWater high_water);

}  // namespace tervak::ctl
