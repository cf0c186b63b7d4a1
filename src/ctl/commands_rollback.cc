// rollback: a policy this host adopted before, from the history the agent keeps of what it
// adopted (state/history.h), drafted as a new version above everything the host has seen, so
// that the agent adopts it as it adopts any newer policy: floors only rise. The history is only
// read, and what is drafted goes through the same builder and checks as learn's drafts; it
// becomes a policy only once the operator signs and delivers it.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "core/crypto.h"
#include "core/engine.h"
#include "ctl/agent_reads.h"
#include "ctl/commands.h"
#include "ctl/draft.h"
#include "ctl/draft_file.h"
#include "ctl/policy_diff.h"
#include "ctl/policy_file.h"
#include "ctl/words.h"
#include "state/history.h"
#include "state/store.h"

namespace tervak::ctl {

Result<void> cmd_rollback(const Rollback& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto in_force, policy_in_force(env, cmd.data, cmd.trust_dir),
                          "nothing written");
  TERVAK_ASSIGN_OR_RETURN(
      auto store, state::Store::open_inner(cmd.data, /*writable=*/false, std::nullopt, env.fs));
  TERVAK_ASSIGN_OR_RETURN(const auto versions, state::policy_history_versions(store));
  if (!std::ranges::binary_search(versions, cmd.to)) {
    return fail(ErrorKind::kNotFound,
                "no policy v{} in the history of {} (it holds {}); nothing written", cmd.to,
                cmd.data, versions.empty() ? std::string("no policy") : version_list(versions));
  }
  const std::string name = state::policy_history_name(cmd.to);
  TERVAK_ASSIGN_OR_RETURN(auto bytes, state::read_policy_history(store, cmd.to),
                          fmt::format("read {}/{}", store.dir(), name));
  // Decoded and checked as the agent checks a payload after its signature; the signature is
  // not what makes a draft trustworthy: the operator's review and signature are.
  TERVAK_ASSIGN_OR_RETURN(const BundlePolicy old,
                          policy_of_bundle(bytes, fmt::format("{}/{}", store.dir(), name)),
                          "nothing written");

  // Above the policy in force, every floor and everything the history holds: a version the
  // host has seen, or one below a floor, would be refused as a rollback.
  const uint64_t highest = std::max(
      {in_force ? in_force->version : 0, store.floor(core::DocKind::kPolicy), versions.back()});
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return fail(ErrorKind::kInvalidInput,
                "the host has seen the highest version; no higher one can be drafted");
  }
  TERVAK_ASSIGN_OR_RETURN(
      auto draft, draft_policy(old.doc, {}, DraftIdentity{{}, highest + 1, env.clock.unix_now()}),
      "nothing written");
  if (draft.policy.not_after && *draft.policy.not_after < env.clock.unix_now()) {
    env.err << fmt::format("warning: v{}'s not_after {} is past; the draft keeps it\n", cmd.to,
                           utc_time(*draft.policy.not_after));
  }
  TERVAK_TRY(write_draft(env, cmd.out, draft.policy));

  std::ostream& o = env.out;
  o << fmt::format(
      "history   : v{} of {} kept in {} ({}), signed by key {} (its signature is "
      "not checked here)\n",
      cmd.to, versions.size(), store.dir(),
      versions.empty() ? std::string("no policy") : version_list(versions),
      core::hex_id(old.key_id));
  o << fmt::format(
      "draft {}: policy {} v{} mode={} default={}, {} rule(s) of v{}; review it, then sign it "
      "with `tervak-ctl sign-policy`\n",
      cmd.out, core::quoted(draft.policy.policy_id), draft.policy.version,
      core::serialized_name(draft.policy.mode),
      core::serialized_name(draft.policy.default_decision), draft.kept, cmd.to);
  if (!in_force) {
    o << "no policy in force to compare with\n";
    return {};
  }
  const PolicyDiff d = diff_policies(*in_force, draft.policy);
  o << fmt::format("from v{} in force: {}\n", in_force->version, d.counts());
  o << format_diff(d);
  return {};
}

}  // namespace tervak::ctl
