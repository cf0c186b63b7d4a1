/*
 * Replays a policy for one subject, rule by rule, and puts the outcome into words. explain takes
 * the verdict from the indexed engine, compares it with the plain scan, then walks the rules
 * through takes_part and rule_matches to fill a Trace; any disagreement becomes an error instead
 * of a trace. format_trace needs the same policy the trace was built from, because the trace holds
 * indices into its rules, not copies.
 */
#include "ctl/explain.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/crypto.h"
#include "core/policy_index.h"
#include "core/text_escape.h"

namespace tervak::ctl {

namespace {

// Numbers count from 1 for the reader: index 0 is shown as rule 1, followed by its quoted id.
std::string rule_name(const core::PolicyDoc& p, size_t i) {
  return fmt::format("rule {} {}", i + 1, core::quoted(p.rules[i].id));
}

// Expects two different matching rules with the same action, `kept` being the one explain settled
// on. The kept rule then never has the lower priority, so when it isn't higher the two are equal
// and document order decided.
std::string why_not_kept(const core::PolicyDoc& p, size_t i, size_t kept) {
  const core::Rule& r = p.rules[i];
  const core::Rule& k = p.rules[kept];
  if (k.priority > r.priority) {
    return fmt::format("not kept: {} has a higher priority ({} > {})", rule_name(p, kept),
                       k.priority, r.priority);
  }
  return fmt::format("not kept: {} has the same priority and comes first", rule_name(p, kept));
}

}  // namespace

// Also guards rule_matches, which reads the digest and publisher without checking them. A
// publisher that is present but not verified counts as absent, so publisher rules stay out.
bool takes_part(const core::Rule& rule, const core::EvalSubject& s) {
  if (rule.surface != core::Surface::kBoth && rule.surface != s.surface) return false;
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, core::MatchHash>) return s.sha256 != nullptr;
        if constexpr (std::is_same_v<M, core::MatchPublisher>) {
          return s.publisher.has_value() && s.publisher_verified;
        }
        if constexpr (std::is_same_v<M, core::MatchPath>) return s.path_usable;
        return true;
      },
      rule.match);
}

// Call only after takes_part has returned true for the same rule and subject: the hash and
// publisher branches dereference values that may otherwise be missing. Publishers compare without
// regard to ASCII case; digests must be equal.
bool rule_matches(const core::Rule& rule, const core::EvalSubject& s) {
  return std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, core::MatchHash>) return m.digest == *s.sha256;
        if constexpr (std::is_same_v<M, core::MatchPublisher>) {
          return core::iequals_ascii(m.publisher, *s.publisher);
        }
        if constexpr (std::is_same_v<M, core::MatchPath>) {
          return core::glob_match(m.pattern, s.path);
        }
        return true;
      },
      rule.match);
}

Result<Trace> explain(const core::PolicyDoc& policy, const core::EvalSubject& subject) {
  Trace t;
  // The agent judges through the index; the scan is the reference it must equal.
  t.verdict = core::IndexedPolicy(policy).evaluate(subject);
  if (const core::Verdict scan = core::evaluate(policy, subject); scan != t.verdict) {
    return fail(
        "the agent's indexed engine and its reference scan disagree (index: {} {}, scan: {} {})",
        core::serialized_name(t.verdict.decision), t.verdict.rule_id.value_or("(default)"),
        core::serialized_name(scan.decision), scan.rule_id.value_or("(default)"));
  }
  // Tested only when the path is usable. With an unusable path the walk still runs, and takes_part
  // leaves out just the path rules. When the test fails, taking_part stays 0 and matched stays
  // empty.
  if (subject.path_usable && !core::is_canonical_path(subject.path)) {
    t.non_canonical = true;
  } else {
    for (size_t i = 0; i < policy.rules.size(); ++i) {
      const core::Rule& r = policy.rules[i];
      if (!takes_part(r, subject)) continue;
      ++t.taking_part;
      if (!rule_matches(r, subject)) continue;
      t.matched.push_back(i);
      std::optional<size_t>& slot = r.action == core::Decision::kDeny ? t.deny : t.allow;
      // Strictly greater, so the earlier rule wins a tie. Matching deny rules at indices 0, 1 and
      // 2 with priorities 5, 5 and 9 set the slot to 0, leave it there, then move it to 2.
      if (!slot || r.priority > policy.rules[*slot].priority) slot = i;
    }
  }

  // What the trace decides, checked against the engine.
  std::optional<std::string> rule_id;
  // The default stands, with no rule id, unless a branch below replaces it. Deny is tested before
  // allow and priorities are not compared between them: a deny of priority 1 beats an allow of
  // priority 100.
  core::Decision decision = policy.default_decision;
  if (t.non_canonical) {
    decision = core::Decision::kDeny;
  } else if (t.deny) {
    decision = core::Decision::kDeny;
    rule_id = policy.rules[*t.deny].id;
  } else if (t.allow) {
    decision = core::Decision::kAllow;
    rule_id = policy.rules[*t.allow].id;
  }
  // The rule id is compared as well as the decision, so a trace that denies by one rule while the
  // engine denies by another is refused. Where no rule decided, both ids must be empty.
  if (decision != t.verdict.decision || rule_id != t.verdict.rule_id) {
    return fail(
        "the explanation disagrees with the engine (trace: {} {}, engine: {} {}); the engine's "
        "verdict stands",
        core::serialized_name(decision), rule_id ? core::quoted(*rule_id) : "(default)",
        core::serialized_name(t.verdict.decision),
        t.verdict.rule_id ? core::quoted(*t.verdict.rule_id) : "(default)");
  }
  return t;
}

// The return type is spelled out because std::visit needs one type from every alternative, and the
// last branch returns a literal where the others return strings.
std::string describe_match(const core::Match& match) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, core::MatchHash>) {
          return fmt::format("hash {}", core::hex_encode(m.digest));
        }
        if constexpr (std::is_same_v<M, core::MatchPublisher>) {
          return fmt::format("publisher {}", core::quoted(m.publisher));
        }
        if constexpr (std::is_same_v<M, core::MatchPath>) {
          return fmt::format("path {}", core::quoted(m.pattern));
        }
        return "any";
      },
      match);
}

std::string format_trace(const core::PolicyDoc& p, const Trace& t) {
  std::string out;
  const core::Verdict& v = t.verdict;
  if (t.non_canonical) {
    out += "path      : not canonical; the engine denies before consulting any rule\n";
  } else {
    out += fmt::format("rules     : {} of {} take part (surface and match kind apply), {} match\n",
                       t.taking_part, p.rules.size(), t.matched.size());
    for (size_t i : t.matched) {
      const core::Rule& r = p.rules[i];
      // explain fills the slot of a rule's action at the first match, so for its traces `kept`
      // holds a value here and can be dereferenced.
      const std::optional<size_t>& kept = r.action == core::Decision::kDeny ? t.deny : t.allow;
      const std::string fate =
          *kept == i ? fmt::format("kept as the {} candidate", core::serialized_name(r.action))
                     : why_not_kept(p, i, *kept);
      out += fmt::format("  match   : {}: {} {} on {}, priority {}; {}\n", rule_name(p, i),
                         core::serialized_name(r.action), describe_match(r.match),
                         core::serialized_name(r.surface), r.priority, fate);
    }
    out += fmt::format("candidates: deny {}, allow {}\n", t.deny ? rule_name(p, *t.deny) : "none",
                       t.allow ? rule_name(p, *t.allow) : "none");
  }

  std::string why;
  switch (v.reason) {
    case core::Reason::kDenyRule:
      // The allow candidate only changes the wording: with one present, the reader is told why it
      // lost even if its priority was higher.
      why = t.allow ? "a matching deny rule beats every allow rule, whatever its priority"
                    : "a deny rule matched";
      break;
    case core::Reason::kAllowRule:
      why = "an allow rule matched and no deny rule did";
      break;
    case core::Reason::kDefaultDeny:
    case core::Reason::kDefaultAllow:
      why = "no rule matched: the policy's default decision";
      break;
    case core::Reason::kNonCanonicalPath:
      why = "the path is not in canonical form";
      break;
  }
  // The rule part is left out when no rule decided. A deny by "no-tmp" in audit mode, with no
  // allow candidate, reads: verdict   : deny by rule "no-tmp" (deny_rule: a deny rule matched);
  // not blocked (mode audit).
  out +=
      fmt::format("verdict   : {}{} ({}: {}); {}\n", core::serialized_name(v.decision),
                  v.rule_id ? fmt::format(" by rule {}", core::quoted(*v.rule_id)) : "",
                  core::serialized_name(v.reason), why,
                  v.blocked ? "blocked (mode enforce)"
                            : fmt::format("not blocked (mode {})", core::serialized_name(v.mode)));
  return out;
}

}  // namespace tervak::ctl
