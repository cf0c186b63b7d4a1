#include "ctl/agent_reads.h"

#include "ctl/agent_dir.h"
#include "ctl/event_scan.h"
#include "state/anchors.h"
#include "state/refresh.h"
#include "state/store.h"

namespace tervak::ctl {

namespace {

// A verdict, or nothing for a checkpoint or a record this tool cannot read (a checkpoint is no
// event, so the reader refuses it too).
std::optional<records::EnforcementEvent> verdict_of(const eventlog::Record& r) {
  records::EnforcementEvent event;
  if (!scan_event(r.event, event)) return std::nullopt;
  return event;
}

}  // namespace

Result<std::optional<core::PolicyDoc>> policy_in_force(
    Env& env, const std::string& data, const std::optional<std::string>& trust_dir) {
  TERVAK_TRY(open_agent_dir(env.fs, data, "data directory"));
  if (!env.load_anchors) return fail("no trust-directory loader in this build");
  TERVAK_ASSIGN_OR_RETURN(auto anchors, env.load_anchors(state::trust_dir_of(data, trust_dir)));
  TERVAK_ASSIGN_OR_RETURN(auto store,
                          state::Store::open_inner(data, /*writable=*/false, std::nullopt, env.fs));
  state::Active active = state::refresh_view(std::nullopt, anchors, store, env.clock.unix_now());
  if (active.rejected) {
    return fail(ErrorKind::kInvalidData, "the cached policy of {} is rejected: {}", data,
                *active.rejected);
  }
  return std::move(active.policy);
}

Result<LogSightings> read_log_sightings(platform::Fs& fs, const std::string& data,
                                        std::optional<int64_t> since, Sightings& into) {
  LogSightings seen;
  // One event read into, record after record, with the reader `events --summary` uses: no
  // document tree per record, and strings that keep their capacity.
  records::EnforcementEvent event;
  const auto visit = [&](const eventlog::Record& r) {
    ++seen.records;
    if (!scan_event(r.event, event) || !learnable(event)) return;
    ++seen.learnable;
    into.add_event(event, since);
  };
  TERVAK_TRY(read_verified_log(
      fs, data, {.high_water = HighWater::kUnchecked, .at_break = "nothing written"}, visit));
  return seen;
}

Result<records::EnforcementEvent> find_event(platform::Fs& fs, const std::string& data,
                                             uint64_t seq, HighWater high_water) {
  std::optional<records::EnforcementEvent> found;
  // A break after the record leaves it verified; one before it leaves nothing to trust.
  TERVAK_TRY(read_verified_log(fs, data, {.high_water = high_water, .needed_through = seq},
                               [&](const eventlog::Record& r) {
                                 if (r.seq == seq) found = verdict_of(r);
                               }));
  if (!found) {
    return fail(ErrorKind::kNotFound, "no verdict #{} in the event log of {}", seq, data);
  }
  return std::move(*found);
}

}  // namespace tervak::ctl
