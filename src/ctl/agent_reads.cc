#include "ctl/agent_reads.h"

#include <fmt/format.h>

#include "ctl/agent_dir.h"
#include "ctl/event_scan.h"
#include "eventlog/log_format.h"
#include "eventlog/verify.h"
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
  TERVAK_TRY(open_agent_dir(fs, data, "data directory"));
  const std::string log_path = eventlog::active_path(data);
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
  auto report = eventlog::verify_chain(log_path, fs, visit);
  if (!report) {
    return fail(
        std::move(report.error())
            .context(fmt::format("event log {} does not verify; nothing written", log_path)));
  }
  return seen;
}

// Walks the verified chain to `seq`. Kept in one place so a shared lookup can replace it.
Result<records::EnforcementEvent> find_event(platform::Fs& fs, const std::string& data,
                                             uint64_t seq) {
  TERVAK_TRY(open_agent_dir(fs, data, "data directory"));
  const std::string log_path = eventlog::active_path(data);
  std::optional<records::EnforcementEvent> found;
  bool at_seq = false;
  auto report = eventlog::verify_chain(log_path, fs, [&](const eventlog::Record& r) {
    if (r.seq != seq) return;
    at_seq = true;
    found = verdict_of(r);
  });
  // A break after the record leaves it verified; one before it leaves nothing to trust.
  if (!at_seq && !report) {
    return fail(
        std::move(report.error()).context(fmt::format("event log {} does not verify", log_path)));
  }
  if (!found) {
    return fail(ErrorKind::kNotFound, "no verdict #{} in the event log of {}", seq, data);
  }
  return std::move(*found);
}

}  // namespace tervak::ctl
