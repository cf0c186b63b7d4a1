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

records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher) {
  records::SubjectRef out;
  out.path = std::string(path);
  if (sha256_hex) out.sha256_hex = std::string(*sha256_hex);
  if (publisher) out.publisher = std::string(*publisher);
  return out;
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

Result<void> HwmTracker::sync(Store& store) {
  if (seen_ > store.state().log_hwm) {
    store.state().log_hwm = seen_;
    TERVAK_TRY(store.persist());
  }
  synced_ = seen_;
  return {};
}

}  // namespace tervak::agent
