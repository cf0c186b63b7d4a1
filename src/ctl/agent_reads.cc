#include "ctl/agent_reads.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <unordered_map>

#include "ctl/agent_dir.h"
#include "eventlog/log_format.h"
#include "eventlog/verify.h"
#include "records/parse.h"
#include "state/anchors.h"
#include "state/refresh.h"
#include "state/store.h"

namespace tervak::ctl {

namespace {

// A verdict, or nothing for a checkpoint or a record this tool cannot read. Checkpoints are
// told apart by their prefix before any parsing, as `events` does.
std::optional<records::EnforcementEvent> verdict_of(const eventlog::Record& r) {
  if (r.event.starts_with(eventlog::kCheckpointEventPrefix) &&
      eventlog::parse_checkpoint_event(r.event)) {
    return std::nullopt;
  }
  auto event = records::parse_event(r.event);
  if (!event) return std::nullopt;
  return std::move(*event);
}

// verdict_of for a whole log, where the same file is judged again and again and its verdicts
// differ only in their time. The agent writes `ts` first; the text after it is the key of a
// bounded cache of what that text parses to, so each distinct verdict is parsed once. The
// number is taken only in JSON's own integer form (no leading zero, no sign but '-') and within
// int64; anything else is parsed in full.
class VerdictReader {
 public:
  std::optional<records::EnforcementEvent> read(const eventlog::Record& r) {
    constexpr std::string_view kTs = "{\"ts\":";
    const std::string_view text = r.event;
    if (!text.starts_with(kTs)) return verdict_of(r);
    size_t end = kTs.size() + (text.size() > kTs.size() && text[kTs.size()] == '-' ? 1 : 0);
    const size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    int64_t ts = 0;
    const bool plain =
        end > digits && end < text.size() && text[end] == ',' &&
        (text[digits] != '0' || end == digits + 1) &&
        std::from_chars(text.data() + kTs.size(), text.data() + end, ts).ec == std::errc();
    if (!plain) return verdict_of(r);
    const std::string_view rest = text.substr(end);
    if (auto it = cache_.find(rest); it != cache_.end()) {
      if (!it->second) return std::nullopt;
      records::EnforcementEvent e = *it->second;
      e.ts = ts;
      return e;
    }
    auto e = verdict_of(r);
    if (cache_.size() >= kCacheEntries) cache_.clear();
    cache_.emplace(std::string(rest), e);
    return e;
  }

 private:
  static constexpr size_t kCacheEntries = 1 << 16;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::optional<records::EnforcementEvent>, Hash, std::equal_to<>>
      cache_;
};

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
  VerdictReader reader;
  const auto visit = [&](const eventlog::Record& r) {
    ++seen.records;
    auto e = reader.read(r);
    if (!e || !learnable(*e)) return;
    ++seen.learnable;
    into.add_event(*e, since);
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
