#include "ctl/verified_log.h"

#include <fmt/format.h>

#include <optional>

#include "ctl/agent_dir.h"
#include "eventlog/log_format.h"
#include "records/parse.h"
#include "state/store.h"

namespace tervak::ctl {

Result<VerifiedLog> read_verified_log(platform::Fs& fs, const std::string& data,
                                      const eventlog::RecordVisitor& on_record) {
  TERVAK_TRY(open_agent_dir(fs, data, "data directory"));
  // The high-water count exposes a log cut short at its end, which the chain alone cannot show.
  TERVAK_ASSIGN_OR_RETURN(auto store,
                          state::Store::open_inner(data, /*writable=*/false, std::nullopt, fs));
  const uint64_t log_hwm = store.state().log_hwm;

  const std::string log_path = eventlog::active_path(data);
  auto report = eventlog::verify_chain(log_path, fs, on_record);
  if (!report) {
    return fail(std::move(report.error())
                    .context(fmt::format("event log {} does not verify; nothing after the break "
                                         "is shown",
                                         log_path)));
  }
  if (report->next_seq < log_hwm) {
    return fail(ErrorKind::kInvalidData,
                "event log verified {} records but high-water count is {}: truncated",
                report->next_seq, log_hwm);
  }
  return VerifiedLog{std::move(*report), log_hwm};
}

Result<LoggedEvent> find_event(platform::Fs& fs, const std::string& data, uint64_t seq) {
  // Only the wanted record is kept; the rest of the walk holds one line at a time.
  std::optional<eventlog::Record> found;
  TERVAK_ASSIGN_OR_RETURN(const VerifiedLog log,
                          read_verified_log(fs, data, [&](const eventlog::Record& r) {
                            if (r.seq == seq) found = r;
                          }));
  if (!found) {
    const uint64_t first = log.report.next_seq - log.report.records;
    return fail(ErrorKind::kNotFound, "no record #{} in the event log of {} ({})", seq, data,
                log.report.records == 0
                    ? std::string("it holds no records")
                    : fmt::format("it holds #{} to #{}", first, log.report.next_seq - 1));
  }
  if (found->event.starts_with(eventlog::kCheckpointEventPrefix) &&
      eventlog::parse_checkpoint_event(found->event)) {
    return fail(ErrorKind::kInvalidData, "record #{} is a checkpoint, not a verdict", seq);
  }
  auto event = records::parse_event(found->event);
  if (!event) {
    return fail(std::move(event.error())
                    .context(fmt::format("record #{} holds an event this tool cannot read", seq)));
  }
  return LoggedEvent{seq, std::move(*event)};
}

}  // namespace tervak::ctl
