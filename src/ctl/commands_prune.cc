// prune: the policy in force without the hash allow rules that no verdict of the last N days
// was decided by. The event log is read verified, as learn reads it: a torn last record of an
// agent that was killed is left out, and a log cut short can only keep rules, never remove more.
// Deny rules are never pruned: one that never fired is still guarding against what it names.
#include <fmt/format.h>

#include <limits>
#include <map>
#include <ostream>

#include "core/engine.h"
#include "ctl/agent_reads.h"
#include "ctl/commands.h"
#include "ctl/draft.h"
#include "ctl/draft_file.h"
#include "ctl/event_scan.h"
#include "ctl/policy_diff.h"
#include "ctl/verified_log.h"
#include "ctl/words.h"
#include "eventlog/log_format.h"

namespace tervak::ctl {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// What the log says of the rules: the latest verdict each rule id decided, and the verdicts'
// time span.
struct RuleUse {
  std::map<std::string, int64_t, std::less<>> last_used;
  uint64_t records = 0;
  std::optional<int64_t> first_ts;
  std::optional<int64_t> last_ts;
};

Result<RuleUse> read_rule_use(platform::Fs& fs, const std::string& data) {
  RuleUse use;
  records::EnforcementEvent event;
  const auto visit = [&](const eventlog::Record& r) {
    ++use.records;
    if (r.event.starts_with(eventlog::kCheckpointEventPrefix)) return;
    if (!scan_event(r.event, event)) return;
    use.first_ts = use.first_ts ? std::min(*use.first_ts, event.ts) : event.ts;
    use.last_ts = use.last_ts ? std::max(*use.last_ts, event.ts) : event.ts;
    if (!event.rule_id) return;
    auto it = use.last_used.find(*event.rule_id);
    if (it == use.last_used.end()) {
      use.last_used.emplace(*event.rule_id, event.ts);
    } else {
      it->second = std::max(it->second, event.ts);
    }
  };
  TERVAK_TRY(read_verified_log(
      fs, data, {.high_water = HighWater::kUnchecked, .at_break = "nothing written"}, visit));
  return use;
}

bool is_hash_allow(const core::Rule& r) {
  return r.action == core::Decision::kAllow && std::holds_alternative<core::MatchHash>(r.match);
}

}  // namespace

Result<void> cmd_prune(const Prune& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto in_force, policy_in_force(env, cmd.data, cmd.trust_dir),
                          "nothing written");
  if (!in_force) {
    return fail(ErrorKind::kNotFound, "no policy in force in {}; nothing to prune", cmd.data);
  }
  TERVAK_ASSIGN_OR_RETURN(const RuleUse use, read_rule_use(env.fs, cmd.data));
  const int64_t now = env.clock.unix_now();
  // The parser bounds the days, so the window fits in a signed 64-bit time.
  const int64_t cutoff = now - static_cast<int64_t>(cmd.unseen_days) * kSecondsPerDay;

  core::PolicyDoc kept_policy = *in_force;
  kept_policy.rules.clear();
  std::vector<const core::Rule*> removed;
  for (const core::Rule& r : in_force->rules) {
    const auto used = use.last_used.find(r.id);
    if (is_hash_allow(r) && (used == use.last_used.end() || used->second < cutoff)) {
      removed.push_back(&r);
    } else {
      kept_policy.rules.push_back(r);
    }
  }
  std::ostream& o = env.out;
  o << fmt::format("read {} verified log record(s) in {}{}\n", use.records, cmd.data,
                   use.first_ts ? fmt::format(", verdicts from {} to {}", utc_time(*use.first_ts),
                                              utc_time(*use.last_ts))
                                : std::string(", no verdict"));
  if (!use.first_ts || *use.first_ts > cutoff) {
    env.err << fmt::format(
        "warning: the event log holds no verdict from before {}: it covers less than {} day(s), "
        "so a rule used only before it looks unused\n",
        utc_time(cutoff), cmd.unseen_days);
  }
  if (removed.empty()) {
    return fail(ErrorKind::kNotFound,
                "every hash allow rule of the policy in force decided a verdict since {}; "
                "nothing written",
                utc_time(cutoff));
  }
  TERVAK_ASSIGN_OR_RETURN(auto draft, draft_policy(kept_policy, {}, DraftIdentity{{}, {}, now}),
                          "nothing written");
  TERVAK_TRY(write_draft(env, cmd.out, draft.policy));
  o << fmt::format(
      "draft {}: policy {} v{} mode={} default={}, {} rule(s) kept from the policy in force, {} "
      "hash allow rule(s) removed (no verdict since {}); review it, then sign it with "
      "`tervak-ctl sign-policy`\n",
      cmd.out, core::quoted(draft.policy.policy_id), draft.policy.version,
      core::serialized_name(draft.policy.mode),
      core::serialized_name(draft.policy.default_decision), draft.kept, removed.size(),
      utc_time(cutoff));
  for (const core::Rule* r : removed) {
    const auto used = use.last_used.find(r->id);
    o << fmt::format("removed   : rule {}: {} ({})\n", core::quoted(r->id), describe_rule(*r),
                     used == use.last_used.end()
                         ? std::string("no verdict in the log")
                         : fmt::format("last verdict {}", utc_time(used->second)));
  }
  return {};
}

}  // namespace tervak::ctl
