// learn: from the learn candidates the agent spooled to a draft policy an operator reviews and
// signs. The spool is only read; a batch that is not the agent's is skipped with a warning.
#include <fmt/format.h>

#include <ostream>

#include "core/crypto.h"
#include "ctl/commands.h"
#include "ctl/learn.h"
#include "ctl/output_file.h"
#include "ctl/policy_json.h"
#include "ctl/spool_reader.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

std::string summary_text(const Learn& cmd, const Draft& d, size_t batches) {
  std::string out = fmt::format(
      "learnt {} subject(s) from {} report batch(es) in {}{}\n"
      "draft {}: policy {} v{} mode=audit default=deny, {} hash allow rule(s); review it, then "
      "sign it with `tervak-ctl sign-policy`\n",
      d.learnt.size(), batches, cmd.spool,
      cmd.since ? fmt::format(", last seen since {}", utc_time(*cmd.since)) : "", cmd.out,
      core::quoted(d.policy.policy_id), d.policy.version, d.policy.rules.size());
  for (const Learnt& l : d.learnt) {
    out += fmt::format("\n{}\n", l.subject.path);
    out += fmt::format("  sha256    : {}\n", l.subject.sha256_hex.value_or("none"));
    if (l.subject.publisher) out += fmt::format("  publisher : {}\n", *l.subject.publisher);
    out += fmt::format("  surface   : {}\n", core::serialized_name(l.surface));
    out += fmt::format("  seen      : {} time(s), first {}, last {}\n", l.count,
                       utc_time(l.first_seen), utc_time(l.last_seen));
    out += fmt::format("  verdict   : would be {} (latest sighting)\n",
                       core::serialized_name(l.would_be));
    out += l.rule_id ? fmt::format("  rule      : {}\n", *l.rule_id)
                     : std::string("  rule      : none (no usable SHA-256 to allow it by)\n");
  }
  return out;
}

}  // namespace

Result<void> cmd_learn(const Learn& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto batches, read_spool(env.fs, cmd.spool, env.err));
  std::vector<Learnt> learnt = merge_candidates(batches, cmd.since);
  if (learnt.empty()) {
    return fail(ErrorKind::kNotFound, "no learn candidates in {}{}; nothing written", cmd.spool,
                cmd.since ? fmt::format(" last seen since {}", utc_time(*cmd.since)) : "");
  }
  TERVAK_ASSIGN_OR_RETURN(
      auto draft, draft_policy(std::move(learnt), cmd.policy_id, cmd.version, env.clock.unix_now()),
      "nothing written");

  // What is written must read back as the very policy built here, through the reader that
  // sign-policy uses.
  const std::string json = policy_to_json(draft.policy);
  auto again = parse_policy_json(json, draft.policy.issued_at);
  if (!again || *again != draft.policy) {
    return fail("the draft policy does not read back as written; nothing written");
  }

  const std::string summary = summary_text(cmd, draft, batches.size());
  TERVAK_TRY(write_output(env.fs, cmd.out, json, kPublicFileMode, Replace::kAllowed));
  if (cmd.summary) {
    TERVAK_TRY(write_output(env.fs, *cmd.summary, summary, kPublicFileMode, Replace::kAllowed));
    env.out << fmt::format("wrote {} and {}\n", cmd.out, *cmd.summary);
  } else {
    env.out << summary;
  }
  return {};
}

}  // namespace tervak::ctl
