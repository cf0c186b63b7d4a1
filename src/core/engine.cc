// evaluate: one linear pass over the rules keeping the best deny and the best allow candidate.
// Any matching deny beats every allow; within one action the higher priority wins, and on equal
// priority the earlier rule, because a candidate is replaced only on a strictly greater one.
#include "core/engine.h"

#include <cstring>
#include <type_traits>
#include <variant>

#include "core/glob.h"

namespace tervak::core {
namespace {

constexpr uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Same length, equal byte for byte after folding ASCII A-Z only: no other case folding, no
// trimming, so a trailing space or a non-ASCII case difference is a different publisher.
bool same_publisher(std::string_view rule, std::string_view subject) {
  if (rule.size() != subject.size()) return false;
  for (size_t i = 0; i < rule.size(); ++i) {
    if (ascii_lower(static_cast<uint8_t>(rule[i])) !=
        ascii_lower(static_cast<uint8_t>(subject[i]))) {
      return false;
    }
  }
  return true;
}

// Everything about the subject that is fixed for the whole pass, worked out once.
struct Prepared {
  const Sha256* sha256;
  const std::string_view* publisher;  // null unless present and verified
  bool use_paths;
  GlobMode mode;
};

// rule_matches switches on the variant index.
static_assert(std::is_same_v<std::variant_alternative_t<0, Match>, MatchHash>);
static_assert(std::is_same_v<std::variant_alternative_t<1, Match>, MatchPublisher>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Match>, MatchPath>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Match>, MatchAny>);

bool rule_matches(const Rule& rule, const Prepared& s, std::string_view path) {
  switch (rule.match.index()) {
    case 0: {  // hash
      if (s.sha256 == nullptr) return false;
      const Sha256& digest = std::get_if<MatchHash>(&rule.match)->digest;
      return std::memcmp(digest.data(), s.sha256->data(), digest.size()) == 0;
    }
    case 1:  // publisher
      return s.publisher != nullptr &&
             same_publisher(std::get_if<MatchPublisher>(&rule.match)->publisher, *s.publisher);
    case 2:  // path
      return s.use_paths && glob_match(std::get_if<MatchPath>(&rule.match)->pattern, path, s.mode);
    default:  // any
      return true;
  }
}

}  // namespace

std::string_view display_name(Reason r) {
  switch (r) {
    case Reason::kDenyRule:
      return "DenyRule";
    case Reason::kAllowRule:
      return "AllowRule";
    case Reason::kDefaultDeny:
      return "DefaultDeny";
    case Reason::kDefaultAllow:
      return "DefaultAllow";
    case Reason::kNonCanonicalPath:
      return "NonCanonicalPath";
  }
  return "?";
}

std::string_view serialized_name(Reason r) {
  switch (r) {
    case Reason::kDenyRule:
      return "deny_rule";
    case Reason::kAllowRule:
      return "allow_rule";
    case Reason::kDefaultDeny:
      return "default_deny";
    case Reason::kDefaultAllow:
      return "default_allow";
    case Reason::kNonCanonicalPath:
      return "non_canonical_path";
  }
  return "?";
}

Verdict evaluate(const PolicyDoc& policy, const EvalSubject& subject) {
  Verdict verdict;
  verdict.mode = policy.mode;

  // A path that does not name what its text says cannot be judged by path rules, and judging
  // it by the others would let an alias slip past a path deny: refuse it outright.
  if (subject.path_usable && !is_canonical_path(subject.path)) {
    verdict.decision = Decision::kDeny;
    verdict.reason = Reason::kNonCanonicalPath;
    verdict.blocked = policy.mode == Mode::kEnforce;
    return verdict;
  }

  const std::string_view* publisher =
      subject.publisher.has_value() && subject.publisher_verified ? &*subject.publisher : nullptr;
  const Prepared prepared{subject.sha256, publisher, subject.path_usable,
                          glob_mode_of(subject.path)};

  const Rule* best_deny = nullptr;
  const Rule* best_allow = nullptr;
  for (const Rule& rule : policy.rules) {
    if (rule.surface != Surface::kBoth && rule.surface != subject.surface) continue;
    if (!rule_matches(rule, prepared, subject.path)) continue;
    const Rule*& best = rule.action == Decision::kDeny ? best_deny : best_allow;
    if (best == nullptr || rule.priority > best->priority) best = &rule;
  }

  if (best_deny != nullptr) {
    verdict.decision = Decision::kDeny;
    verdict.reason = Reason::kDenyRule;
    verdict.rule_id = best_deny->id;
  } else if (best_allow != nullptr) {
    verdict.decision = Decision::kAllow;
    verdict.reason = Reason::kAllowRule;
    verdict.rule_id = best_allow->id;
  } else {
    verdict.decision = policy.default_decision;
    verdict.reason =
        policy.default_decision == Decision::kDeny ? Reason::kDefaultDeny : Reason::kDefaultAllow;
  }
  verdict.blocked = verdict.decision == Decision::kDeny && policy.mode == Mode::kEnforce;
  return verdict;
}

}  // namespace tervak::core
