#include "agent/ctx.h"

#include <fmt/format.h>

#include "agent/cli.h"
#include "eventlog/log_format.h"

namespace tervak::agent {

eventlog::LogOptions Common::log_options(std::optional<gid_t> group) const {
  eventlog::LogOptions options;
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

Error no_policy(const Active& active) {
  if (active.rejected) {
    return Error(
        fmt::format("cached policy rejected: {}; re-sign it within this build's bounds "
                    "(`tervak-ctl validate`)",
                    *active.rejected));
  }
  return Error("no active policy provisioned");
}

}  // namespace tervak::agent
