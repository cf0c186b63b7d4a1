// learn and allow: from what the agent saw to a draft policy an operator reviews and signs. The
// sources (spool, event log, data directory) are only read; the draft is the policy in force
// plus new hash allow rules (draft.h), and a file is drafted only when it is root's alone and
// where only root writes (file_standing.h).
#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "core/crypto.h"
#include "core/engine.h"
#include "core/text_escape.h"
#include "ctl/agent_reads.h"
#include "ctl/commands.h"
#include "ctl/draft.h"
#include "ctl/draft_file.h"
#include "ctl/file_standing.h"
#include "ctl/learn.h"
#include "ctl/output_file.h"
#include "ctl/spool_reader.h"
#include "ctl/words.h"
#include "ident/package_index.h"

namespace tervak::ctl {

namespace {

// What became of one subject.
struct Judged {
  // kBlocked: it could be drafted, but the agent blocked it under enforce, and only
  // --include-blocked turns a block into an allow rule.
  enum class Outcome : uint8_t { kDrafted, kAllowed, kExempt, kNeedsDecision, kNoHash, kBlocked };
  Outcome outcome = Outcome::kNoHash;
  std::string why;  // the rule already allowing it, or the reason it was left out
  ident::OsExemption exemption = ident::OsExemption::kNone;  // by which rule, for kExempt
};

// The policy in force judges first: a file it allows by a rule needs nothing, one it denies by
// a rule was refused on purpose and needs a person. Otherwise the file itself decides.
Judged judge(const Learnt& l, const std::optional<core::PolicyDoc>& in_force, const FsView& view,
             bool include_blocked) {
  using O = Judged::Outcome;
  const auto digest = digest_of(l.subject);
  if (!digest) return {O::kNoHash, "no usable SHA-256 to allow it by"};
  if (in_force) {
    const core::EvalSubject subject{l.subject.path,      true, l.surface, &*digest,
                                    l.subject.publisher, false};
    const core::Verdict v = core::evaluate(*in_force, subject);
    if (v.reason == core::Reason::kAllowRule) {
      return {O::kAllowed, fmt::format("already allowed by rule {}", v.rule_id.value_or("?"))};
    }
    if (v.reason == core::Reason::kDenyRule) {
      return {O::kNeedsDecision, fmt::format("the policy in force denies it by rule {}",
                                             core::quoted(v.rule_id.value_or("?")))};
    }
  }
  FileStanding s = file_standing(view, l.subject.path, *digest);
  switch (s.standing) {
    case Standing::kDraft:
      if (l.blocked > 0 && !include_blocked) {
        return {O::kBlocked, "blocked under enforce; --include-blocked drafts it"};
      }
      return {O::kDrafted, ""};
    case Standing::kExempt:
      return {O::kExempt, std::move(s.reason), s.exemption};
    case Standing::kNeedsDecision:
      break;
  }
  return {O::kNeedsDecision, std::move(s.reason)};
}

std::string sources_text(const Learn& cmd, size_t batches, const LogSightings& log) {
  std::vector<std::string> parts;
  if (cmd.data)
    parts.push_back(
        fmt::format("{} verified log record(s) in {}", log.records, core::escaped(*cmd.data)));
  if (cmd.spool) {
    parts.push_back(fmt::format("{} report batch(es) in {}", batches, core::escaped(*cmd.spool)));
  }
  std::string out = parts[0];
  if (parts.size() > 1) out += " and " + parts[1];
  return out;
}

// Every text of a subject came from the spool or the log, so from whoever named the file: each
// is escaped (core/text_escape.h), bare where it stands alone.
std::string subject_text(const Learnt& l, const Judged& j) {
  using O = Judged::Outcome;
  const std::string why = core::escaped(j.why);
  const std::string rule = core::escaped(l.rule_id.value_or("?"));
  std::string out = fmt::format("\n{}\n", core::escaped(l.subject.path));
  out += fmt::format("  sha256    : {}\n", core::escaped(l.subject.sha256_hex.value_or("none")));
  if (l.subject.publisher) {
    out += fmt::format("  publisher : {}\n", core::escaped(*l.subject.publisher));
  }
  out += fmt::format("  surface   : {}\n", core::serialized_name(l.surface));
  out += fmt::format("  seen      : {} time(s), first {}, last {}\n", l.count,
                     utc_time(l.first_seen), utc_time(l.last_seen));
  // What happened, as the record says: a verdict the agent acted on is no "would be".
  const bool blocked = l.enforced && l.would_be == core::Decision::kDeny;
  out += l.enforced ? fmt::format("  verdict   : {}, enforced{} (latest sighting)\n",
                                  core::serialized_name(l.would_be), blocked ? ": blocked" : "")
                    : fmt::format("  verdict   : would be {} (latest sighting)\n",
                                  core::serialized_name(l.would_be));
  switch (j.outcome) {
    case O::kDrafted:
      out += fmt::format("  rule      : {}\n", rule);
      break;
    case O::kAllowed:
      out += fmt::format("  rule      : none added ({})\n", why);
      break;
    case O::kExempt:
      out += fmt::format("  rule      : none needed ({})\n", why);
      break;
    case O::kNeedsDecision:
    case O::kBlocked:
      out += fmt::format(
          "  rule      : none; {}: {}{}\n",
          j.outcome == O::kBlocked ? "not drafted" : "needs a decision", why,
          l.rule_id ? fmt::format(" (its hash is allowed by rule {} all the same)", rule) : "");
      break;
    case O::kNoHash:
      out += fmt::format("  rule      : none ({})\n", why);
      break;
  }
  return out;
}

// What became of a program the agent blocked, in the summary's list of them.
std::string blocked_fate(const Learnt& l, const Judged& j) {
  using O = Judged::Outcome;
  switch (j.outcome) {
    case O::kDrafted:
      return fmt::format("drafted as rule {}, as --include-blocked asks", l.rule_id.value_or("?"));
    case O::kBlocked:
      return "not drafted";
    case O::kNeedsDecision:
      return "needs a decision: " + j.why;
    case O::kAllowed:
    case O::kExempt:
    case O::kNoHash:
      break;
  }
  return j.why;
}

// The short name of an exemption in the summary's list of files left out as exempt.
std::string_view exemption_text(ident::OsExemption e) {
  return e == ident::OsExemption::kPackage ? "exempt (installed by a package, unmodified)"
                                           : "exempt (the operating system's own)";
}

// The package manager's record of what it installed under `root`, built once for the run. What
// it had to leave out is said: those files' programs are judged as any other file, not exempt.
std::shared_ptr<const ident::PackageIndex> package_index_for(Env& env, const FsView& view) {
  auto index = ident::build_package_index(view.fs, view.root);
  for (const std::string& problem : index->problems()) {
    env.err << fmt::format("warning: package database file left out of package trust: {}\n",
                           core::escaped(problem));
  }
  return index;
}

std::string draft_line(const std::string& out, const Drafted& d, bool in_force) {
  return fmt::format(
      "draft {}: policy {} v{} mode={} default={}, {} rule(s) kept from {}, {} hash allow rule(s) "
      "added; review it, then sign it with `tervak-ctl sign-policy`\n",
      core::escaped(out), core::quoted(d.policy.policy_id), d.policy.version,
      core::serialized_name(d.policy.mode), core::serialized_name(d.policy.default_decision),
      d.kept, in_force ? "the policy in force" : "no policy in force (a fresh draft)", d.added);
}

}  // namespace

Result<void> cmd_learn(const Learn& cmd, Env& env) { return learn_under(cmd, env, FsView{env.fs}); }

Result<void> learn_under(const Learn& cmd, Env& env, const FsView& files) {
  if (!cmd.spool && !cmd.data) {
    return fail(ErrorKind::kUsage, "learn needs --data (the event log), --spool or both");
  }
  Sightings sightings;
  size_t batches = 0;
  if (cmd.spool) {
    TERVAK_ASSIGN_OR_RETURN(auto read, read_spool(env.fs, *cmd.spool, env.err));
    batches = read.size();
    sightings.add_spool(read, cmd.since);
  }
  LogSightings log;
  std::optional<core::PolicyDoc> in_force;
  if (cmd.data) {
    TERVAK_ASSIGN_OR_RETURN(log, read_log_sightings(env.fs, *cmd.data, cmd.since, sightings));
    TERVAK_ASSIGN_OR_RETURN(in_force, policy_in_force(env, *cmd.data, cmd.trust_dir),
                            "nothing written");
  }
  std::vector<Learnt> learnt = sightings.take();
  const std::string sources = sources_text(cmd, batches, log);
  if (learnt.empty()) {
    return fail(ErrorKind::kNotFound, "nothing seen with a hash in {}{}; nothing written", sources,
                cmd.since ? fmt::format(" since {}", utc_time(*cmd.since)) : "");
  }

  // One index for every file judged below, of the same root they are looked up under.
  std::shared_ptr<const ident::PackageIndex> packages;
  FsView view = files;
  if (!view.packages) {
    packages = package_index_for(env, view);
    view.packages = packages.get();
  }
  std::vector<Judged> judged;
  std::vector<NewAllow> allows;
  std::vector<size_t> allow_of;  // index into learnt of each NewAllow
  for (size_t i = 0; i < learnt.size(); ++i) {
    judged.push_back(judge(learnt[i], in_force, view, cmd.include_blocked));
    if (judged.back().outcome != Judged::Outcome::kDrafted) continue;
    allows.push_back(
        NewAllow{*digest_of(learnt[i].subject), learnt[i].subject.path, learnt[i].surface});
    allow_of.push_back(i);
  }
  TERVAK_ASSIGN_OR_RETURN(
      auto draft,
      draft_policy(in_force, allows,
                   DraftIdentity{cmd.policy_id, cmd.version, env.clock.unix_now()}),
      "nothing written");
  // Every subject whose hash a new rule allows names it, those left out included.
  std::map<std::string, std::string> rule_of_hash;
  for (size_t k = 0; k < allows.size(); ++k) {
    rule_of_hash.emplace(*learnt[allow_of[k]].subject.sha256_hex, draft.rule_ids[k]);
  }
  std::vector<size_t> undecided, exempt, blocked;
  for (size_t i = 0; i < learnt.size(); ++i) {
    if (learnt[i].blocked > 0) blocked.push_back(i);
    if (learnt[i].subject.sha256_hex && judged[i].outcome != Judged::Outcome::kAllowed) {
      if (auto it = rule_of_hash.find(*learnt[i].subject.sha256_hex); it != rule_of_hash.end()) {
        learnt[i].rule_id = it->second;
      }
    }
    if (judged[i].outcome == Judged::Outcome::kNeedsDecision) undecided.push_back(i);
    if (judged[i].outcome == Judged::Outcome::kExempt) exempt.push_back(i);
  }

  std::string summary =
      fmt::format("learnt {} subject(s) from {}{}\n", learnt.size(), sources,
                  cmd.since ? fmt::format(", seen since {}", utc_time(*cmd.since)) : "");
  summary += draft_line(cmd.out, draft, in_force.has_value());
  for (size_t i = 0; i < learnt.size(); ++i) summary += subject_text(learnt[i], judged[i]);
  if (!blocked.empty()) {
    summary += fmt::format(
        "\nblocked under enforce ({}): the agent denied them and they did not run; {}\n",
        blocked.size(),
        cmd.include_blocked ? "drafted where nothing else stands in the way (--include-blocked)"
                            : "not drafted without --include-blocked");
    for (size_t i : blocked) {
      summary += fmt::format("  {}  sha256 {}: blocked {} time(s), last {}; {}\n",
                             core::quoted(learnt[i].subject.path), *learnt[i].subject.sha256_hex,
                             learnt[i].blocked, utc_time(learnt[i].last_blocked),
                             blocked_fate(learnt[i], judged[i]));
    }
  }
  if (!exempt.empty()) {
    summary += fmt::format("\nexempt ({}), not drafted: the agent lets them run without a rule\n",
                           exempt.size());
    for (size_t i : exempt) {
      summary += fmt::format("  {}  sha256 {}: {}\n", core::quoted(learnt[i].subject.path),
                             core::escaped(*learnt[i].subject.sha256_hex),
                             exemption_text(judged[i].exemption));
    }
  }
  if (!undecided.empty()) {
    summary += fmt::format("\nneeding a decision ({}), not drafted:\n", undecided.size());
    for (size_t i : undecided) {
      summary +=
          fmt::format("  {}  sha256 {}: {}\n", core::quoted(learnt[i].subject.path),
                      core::escaped(*learnt[i].subject.sha256_hex), core::escaped(judged[i].why));
    }
  }

  if (draft.added == 0) {
    env.out << summary;
    return fail(ErrorKind::kNotFound, "nothing new to allow without a decision; nothing written");
  }
  TERVAK_TRY(write_draft(env, cmd.out, draft.policy));
  if (cmd.summary) {
    TERVAK_TRY(write_output(env.fs, *cmd.summary, summary, kPublicFileMode, Replace::kAllowed));
    env.out << fmt::format("wrote {} and {}\n", core::escaped(cmd.out),
                           core::escaped(*cmd.summary));
  } else {
    env.out << summary;
  }
  return {};
}

Result<void> cmd_allow(const Allow& cmd, Env& env) {
  // Unchecked, as learn reads the log: the draft takes the one record, verified with the chain
  // up to it, and records cut from the end cannot widen it.
  TERVAK_ASSIGN_OR_RETURN(const records::EnforcementEvent e,
                          find_event(env.fs, cmd.data, cmd.event, HighWater::kUnchecked));
  const auto digest = digest_of(e.subject);
  if (!digest) {
    return fail(ErrorKind::kInvalidInput,
                "verdict #{} on {} has no SHA-256 (the file was not hashed); it cannot be allowed "
                "by hash; nothing written",
                cmd.event, core::quoted(e.subject.path));
  }
  TERVAK_ASSIGN_OR_RETURN(auto in_force, policy_in_force(env, cmd.data, cmd.trust_dir),
                          "nothing written");
  // The operator chose this file; what learn would have asked about, or left out as exempt, is
  // said, not refused: the rule is drafted all the same (it matters once the exemption is off).
  FsView view{env.fs};
  const auto packages = package_index_for(env, view);
  view.packages = packages.get();
  const FileStanding standing = file_standing(view, e.subject.path, *digest);
  if (standing.standing != Standing::kDraft) {
    env.err << fmt::format("warning: {}: {}; allowing its hash as asked\n",
                           core::quoted(e.subject.path), core::escaped(standing.reason));
  }
  const NewAllow allow{*digest, e.subject.path, e.surface};
  TERVAK_ASSIGN_OR_RETURN(
      auto draft,
      draft_policy(in_force, std::span(&allow, 1), DraftIdentity{{}, {}, env.clock.unix_now()}),
      "nothing written");
  // A deny rule the new rule does not outrank keeps the file denied; say so before it is signed.
  const core::EvalSubject subject{e.subject.path,      true, e.surface, &*digest,
                                  e.subject.publisher, false};
  if (const core::Verdict v = core::evaluate(draft.policy, subject);
      v.decision != core::Decision::kAllow) {
    env.err << fmt::format("warning: the draft still denies {} ({}{}); review the rules above it\n",
                           core::quoted(e.subject.path), core::serialized_name(v.reason),
                           v.rule_id ? fmt::format(" by rule {}", core::quoted(*v.rule_id)) : "");
  }
  TERVAK_TRY(write_draft(env, cmd.out, draft.policy));
  env.out << draft_line(cmd.out, draft, in_force.has_value());
  env.out << (draft.added == 1
                  ? fmt::format("rule {} allows {} (sha256 {}) on {}\n",
                                core::escaped(draft.rule_ids[0]), core::quoted(e.subject.path),
                                core::escaped(*e.subject.sha256_hex),
                                core::serialized_name(e.surface))
                  : fmt::format("its hash is already allowed by rule {}; the draft only raises the "
                                "version\n",
                                core::escaped(draft.rule_ids[0])));
  return {};
}

}  // namespace tervak::ctl
