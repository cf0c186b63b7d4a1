// events: the event log as the agent wrote it, verified record by record as it is read. Nothing
// unverified is ever shown: a record is printed only once its hash, its link and its seq have
// checked out, and a break ends the listing with the verifier's own message.
#include <fmt/format.h>

#include <ostream>

#include "ctl/agent_dir.h"
#include "ctl/commands.h"
#include "ctl/events_view.h"
#include "eventlog/log_format.h"
#include "eventlog/verify.h"
#include "records/parse.h"
#include "state/store.h"

namespace tervak::ctl {

Result<void> cmd_events(const Events& cmd, Env& env) {
  TERVAK_TRY(open_agent_dir(env.fs, cmd.data, "data directory"));
  // The high-water count exposes a log cut short at its end, which the chain alone cannot show.
  TERVAK_ASSIGN_OR_RETURN(
      auto store, state::Store::open_inner(cmd.data, /*writable=*/false, std::nullopt, env.fs));
  const uint64_t log_hwm = store.state().log_hwm;

  const EventFilter filter{cmd.since, cmd.until, cmd.decision, cmd.path_glob};
  const std::string log_path = eventlog::active_path(cmd.data);
  uint64_t shown = 0;
  const auto show = [&](const eventlog::Record& r) {
    if (r.event.starts_with(eventlog::kCheckpointEventPrefix)) {
      auto cp = eventlog::parse_checkpoint_event(r.event);
      if (cp) {
        if (!filter.selects_checkpoints() || !filter.selects_time(cp->pruned_at)) return;
        env.out << (cmd.json ? json_line(r) : checkpoint_line(r.seq, *cp));
        ++shown;
        return;
      }
    }
    auto event = records::parse_event(r.event);
    if (!event) {
      // Verified, so the agent wrote it, but in a form this tool does not know: say so rather
      // than drop it, unless a filter asks for something it cannot be shown to meet.
      if (filter.selects_checkpoints() && !filter.since && !filter.until) {
        env.out << (cmd.json ? json_line(r) : unreadable_line(r.seq, event.error().one_line()));
        ++shown;
      }
      return;
    }
    if (!filter.selects(*event)) return;
    env.out << (cmd.json ? json_line(r) : event_line(r.seq, *event));
    ++shown;
  };

  auto report = eventlog::verify_chain(log_path, env.fs, show);
  env.out.flush();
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
  if (!cmd.json) {
    env.out << fmt::format(
        "{} of {} record(s) shown; chain verified{}, {} record(s) ever "
        "appended, high-water count {}\n",
        shown, report->records,
        report->base ? fmt::format(" from checkpoint at #{}", report->base->seq)
                     : std::string(" from #0"),
        report->next_seq, log_hwm);
  }
  return {};
}

}  // namespace tervak::ctl
