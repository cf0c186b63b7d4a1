/*
 * Compares two policies in stages: header fields as printed text, then rules paired by id and
 * occurrence, then the relative order of the paired rules. diff_policies() records the outcome,
 * and counts() and format_diff() only render it. The result points at the rules themselves, so
 * neither policy's rule list may be modified while the diff is in use.
 */
#include "ctl/policy_diff.h"

#include <fmt/format.h>

#include <map>

#include "core/engine.h"
#include "ctl/explain.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

// The same rule in another place: equal but for where it stands.
bool same_rule(const core::Rule& a, const core::Rule& b) {
  // The id is not compared, because diff_policies() calls this only for rules whose keys already
  // match.
  return a.action == b.action && a.match == b.match && a.surface == b.surface &&
         a.priority == b.priority;
}

std::string not_after_words(const std::optional<int64_t>& t) {
  return t ? utc_time(*t) : std::string("none");
}

// (id, k) of each rule: its id and how many rules before it carry the same one.
using RuleKey = std::pair<std::string, size_t>;
// Ids a, b, a give (a,0), (b,0), (a,1), so keys are unique within a policy. Dropping the first of
// two rules that share an id pairs the survivor with the dropped one and reports (a,1) as removed.
std::vector<RuleKey> rule_keys_of(const core::PolicyDoc& p) {
  std::map<std::string, size_t> seen;
  std::vector<RuleKey> out;
  out.reserve(p.rules.size());
  for (const core::Rule& r : p.rules) out.emplace_back(r.id, seen[r.id]++);
  return out;
}

}  // namespace

// Leaves out the id, which format_diff() prints once in front, even for a change that shows two
// descriptions.
std::string describe_rule(const core::Rule& r) {
  return fmt::format("{} {} on {}, priority {}", core::serialized_name(r.action),
                     describe_match(r.match), core::serialized_name(r.surface), r.priority);
}

std::string PolicyDiff::counts() const {
  std::string out = fmt::format("{} rule(s) added, {} removed, {} changed", added.size(),
                                removed.size(), changed.size());
  if (reordered) out += ", reordered";
  if (!header.empty()) out += ", header changed";
  return out;
}

PolicyDiff diff_policies(const core::PolicyDoc& from, const core::PolicyDoc& to) {
  PolicyDiff d;
  // Comparing the printed forms means that a reported line always shows two different texts.
  const auto field = [&d](std::string_view name, const std::string& a, const std::string& b) {
    if (a != b) d.header.push_back(fmt::format("{} {} -> {}", name, a, b));
  };
  field("policy_id", core::quoted(from.policy_id), core::quoted(to.policy_id));
  field("version", std::to_string(from.version), std::to_string(to.version));
  field("mode", std::string(core::serialized_name(from.mode)),
        std::string(core::serialized_name(to.mode)));
  field("default", std::string(core::serialized_name(from.default_decision)),
        std::string(core::serialized_name(to.default_decision)));
  field("not_after", not_after_words(from.not_after), not_after_words(to.not_after));

  const std::vector<RuleKey> from_keys = rule_keys_of(from);
  const std::vector<RuleKey> to_keys = rule_keys_of(to);
  // These maps take a key to its index in the rule list, which works because rule_keys_of()
  // returns one key per rule in document order.
  std::map<RuleKey, size_t> in_from;
  for (size_t i = 0; i < from_keys.size(); ++i) in_from.emplace(from_keys[i], i);
  std::map<RuleKey, size_t> in_to;
  for (size_t i = 0; i < to_keys.size(); ++i) in_to.emplace(to_keys[i], i);

  for (size_t i = 0; i < from.rules.size(); ++i) {
    if (!in_to.contains(from_keys[i])) d.removed.push_back(&from.rules[i]);
  }
  // The rules of both, in the second policy's order, with their places in the first: the order
  // changed when those places do not rise.
  size_t last_place = 0;
  bool first = true;
  for (size_t j = 0; j < to.rules.size(); ++j) {
    const auto it = in_from.find(to_keys[j]);
    if (it == in_from.end()) {
      d.added.push_back(&to.rules[j]);
      continue;
    }
    const core::Rule& was = from.rules[it->second];
    // Content and order are judged separately, so a rule can be listed as changed and also set
    // `reordered`.
    if (!same_rule(was, to.rules[j])) d.changed.emplace_back(&was, &to.rules[j]);
    // From a, b, c to c, a, b the places are 2, 0, 1, and the drop from 2 to 0 sets the flag. From
    // a, b, c to a, x, c they are 0, 2, so additions and removals alone do not set it.
    if (!first && it->second < last_place) d.reordered = true;
    // Remembering just the previous kept rule is enough: if no neighbouring pair drops, the whole
    // sequence rises.
    last_place = it->second;
    first = false;
  }
  return d;
}

std::string format_diff(const PolicyDiff& d) {
  std::string out;
  for (const std::string& h : d.header) out += fmt::format("header    : {}\n", h);
  for (const core::Rule* r : d.removed) {
    out += fmt::format("- rule {}: {}\n", core::quoted(r->id), describe_rule(*r));
  }
  for (const core::Rule* r : d.added) {
    out += fmt::format("+ rule {}: {}\n", core::quoted(r->id), describe_rule(*r));
  }
  for (const auto& [was, now] : d.changed) {
    out += fmt::format("~ rule {}: {} -> {}\n", core::quoted(now->id), describe_rule(*was),
                       describe_rule(*now));
  }
  // One line covers any number of moved rules, since the diff holds only a flag for order.
  if (d.reordered) {
    out +=
        "order     : the rules both keep are in another order (document order breaks priority "
        "ties)\n";
  }
  return out;
}

}  // namespace tervak::ctl
