/*
 * Turns the shared command-line options into an opened event log, and supplies the no-policy error
 * and the runtime record. The store must be open first, since the log's reader group and
 * high-water count are read from it.
 */
#include "agent/ctx.h"

#include <fmt/format.h>
#include <unistd.h>

#include "agent/cli.h"
#include "agent/judge.h"
#include "eventlog/log_format.h"
#include "platform/diag.h"

namespace tervak::agent {

eventlog::LogOptions Common::log_options(std::optional<gid_t> group) const {
  eventlog::LogOptions options;
  // Only an absent limit takes the default; an explicit 0 is passed on as 0.
  options.max_log_bytes = max_log_bytes.value_or(eventlog::kDefaultMaxLogBytes);
  options.retain_days = retain_days;
  options.retain_bytes = retain_bytes;
  options.reader_group = group;
  return options;
}

Result<eventlog::EventLog> Common::open_log(const Store& store, platform::Fs& fs,
                                            platform::Clock& clock) const {
  return eventlog::open_log(data, log_options(store.reader_group()), store.state().log_hwm, fs,
                            clock);
}

// Never looks at `active.policy`: callers check that it is empty before asking for this error.
Error no_policy(const Active& active) {
  if (active.rejected) {
    return Error(
        fmt::format("cached policy rejected: {}; re-sign it within this build's bounds "
                    "(`tervak-ctl validate`)",
                    *active.rejected));
  }
  return Error("no active policy provisioned");
}

void mark_running(Store& store, std::string_view command, bool observe, bool os_allow, int64_t now,
                  bool waiting) {
  // After a wait for its first policy, enforce calls this again with the same `now`, so
  // `started_at` still tells when the run began, not when the policy came.
  const state::AgentRuntime rt{.pid = ::getpid(),
                               .command = std::string(command),
                               .observe = observe,
                               .os_allow = os_allow,
                               .started_at = now,
                               .waiting = waiting};
  if (auto marked = store.mark_running(rt); !marked) {
    diag::warn(kEnforcerLogTarget,
               "could not write the runtime file; status will not name this agent",
               {{"error", marked.error().one_line()}});
  }
}

}  // namespace tervak::agent
