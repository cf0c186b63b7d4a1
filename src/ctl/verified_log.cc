#include "ctl/verified_log.h"

#include <fmt/format.h>

#include "ctl/agent_dir.h"
#include "eventlog/log_format.h"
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

}  // namespace tervak::ctl
