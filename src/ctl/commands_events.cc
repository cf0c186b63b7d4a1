// events: the event log as the agent wrote it, verified record by record as it is read. Nothing
// unverified is ever shown: a record is printed only once its hash, its link and its seq have
// checked out, and a break ends the listing with the verifier's own message. A summary is
// printed only when the whole log verified, so it never counts records past a break.
#include <fmt/format.h>

#include <ostream>

#include "ctl/commands.h"
#include "ctl/event_scan.h"
#include "ctl/events_summary.h"
#include "ctl/events_view.h"
#include "ctl/verified_log.h"
#include "eventlog/log_format.h"
#include "records/parse.h"

namespace tervak::ctl {

namespace {

// Records are printed as they verify, so a break leaves the ones before it on the screen.
constexpr LogReading kListing{.high_water = HighWater::kChecked,
                              .at_break = "nothing after the break is shown"};

std::string footer(const VerifiedLog& log, uint64_t shown, std::string_view what) {
  const eventlog::ChainReport& report = log.report;
  return fmt::format(
      "{} of {} record(s) {}; chain verified{}, {} record(s) ever appended, high-water count "
      "{}\n",
      shown, report.records, what,
      report.base ? fmt::format(" from checkpoint at #{}", report.base->seq)
                  : std::string(" from #0"),
      report.next_seq, log.log_hwm);
}

Result<void> summarise(const Events& cmd, const EventFilter& filter, Env& env) {
  EventSummary summary;
  // One event read into, record after record: a large log is summarised without a document
  // tree or fresh strings per verdict.
  records::EnforcementEvent event;
  TERVAK_ASSIGN_OR_RETURN(
      const VerifiedLog log,
      read_verified_log(env.fs, cmd.data, kListing, [&](const eventlog::Record& r) {
        // Checkpoints and events this tool cannot read are not verdicts; the footer's record
        // count still shows them.
        if (r.event.starts_with(eventlog::kCheckpointEventPrefix)) return;
        if (!scan_event(r.event, event) || !filter.selects(event)) return;
        summary.add(event.ts, event.decision, event.reason, event.subject.path, event.enforced,
                    event.process ? std::optional(event.process->uid) : std::nullopt);
      }));
  const size_t top = static_cast<size_t>(cmd.top);
  UserNames names(env.accounts);
  if (cmd.json) {
    env.out << summary.json(top, &names);
  } else {
    env.out << summary.text(top, &names) << '\n' << footer(log, summary.verdicts(), "summarised");
  }
  return {};
}

}  // namespace

Result<void> cmd_events(const Events& cmd, Env& env) {
  EventFilter filter{cmd.since, cmd.until, cmd.decision, cmd.path_glob, cmd.enforced, {}};
  if (cmd.user) {
    TERVAK_ASSIGN_OR_RETURN(filter.uid, user_id_of(*cmd.user, env.accounts));
  }
  if (cmd.summary) return summarise(cmd, filter, env);
  UserNames names(env.accounts);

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
    env.out << (cmd.json ? json_line(r) : event_line(r.seq, *event, &names));
    ++shown;
  };

  auto log = read_verified_log(env.fs, cmd.data, kListing, show);
  env.out.flush();
  if (!log) return fail(std::move(log.error()));
  if (!cmd.json) env.out << footer(*log, shown, "shown");
  return {};
}

}  // namespace tervak::ctl
