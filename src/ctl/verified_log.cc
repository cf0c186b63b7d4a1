/*
 * Walks the event log through the chain verifier, passing its records on to the caller, then
 * decides whether a break or a short log is an error. The data directory is checked before
 * anything in it is opened.
 */
#include "ctl/verified_log.h"

#include <fmt/format.h>

#include "ctl/agent_dir.h"
#include "eventlog/log_format.h"
#include "state/store.h"

namespace tervak::ctl {

Result<VerifiedLog> read_verified_log(platform::Fs& fs, const std::string& data,
                                      const LogReading& how,
                                      const eventlog::RecordVisitor& on_record) {
  TERVAK_TRY(open_agent_dir(fs, data, "data directory"));
  const bool checked = how.high_water == HighWater::kChecked;
  uint64_t log_hwm = 0;
  if (checked) {
    // The count is read before the log, so records appended meanwhile only make the log longer
    // than the count. Read afterwards, it could cover records the walk never saw and look like
    // truncation.
    TERVAK_ASSIGN_OR_RETURN(auto store,
                            state::Store::open_inner(data, /*writable=*/false, std::nullopt, fs));
    log_hwm = store.state().log_hwm;
  }

  const std::string log_path = eventlog::active_path(data);
  bool needed_seen = false;
  auto report = eventlog::verify_chain(log_path, fs, [&](const eventlog::Record& r) {
    if (how.needed_through && r.seq == *how.needed_through) needed_seen = true;
    if (on_record) on_record(r);
  });
  if (!report) {
    if (needed_seen) return VerifiedLog{{}, log_hwm, /*broken_after_needed=*/true};
    return fail(std::move(report.error())
                    .context(fmt::format("event log {} does not verify{}{}", log_path,
                                         how.at_break.empty() ? "" : "; ", how.at_break)));
  }
  // With a count of 12, a log whose next_seq is 10 fails and one at 13 passes: records may be
  // appended before the count is raised.
  if (checked && report->next_seq < log_hwm) {
    return fail(ErrorKind::kInvalidData,
                "event log verified {} records but high-water count is {}: truncated",
                report->next_seq, log_hwm);
  }
  return VerifiedLog{std::move(*report), log_hwm};
}

}  // namespace tervak::ctl
