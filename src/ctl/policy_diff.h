// What changed from one policy to another, for an operator about to sign, roll back or prune:
// the header fields that decide how rules apply (id, version, mode, default decision,
// not_after) and the rules, told apart by their ids. `issued_at` is not compared: it changes at
// every signing and decides nothing.
//
// Rules pair by id; an id used by several rules (which the lint warns about) pairs its k-th use
// in one policy with its k-th use in the other. Among equal priorities the first rule in
// document order wins, so rules kept but put in another order are a difference too.
//
// Pure; the result points into both policies, which must outlive it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/policy.h"

namespace tervak::ctl {

struct PolicyDiff {
  std::vector<std::string> header;         // "mode audit -> enforce", in field order
  std::vector<const core::Rule*> added;    // rules of the second policy only, in its order
  std::vector<const core::Rule*> removed;  // rules of the first policy only, in its order
  // Rules of both whose action, match, surface or priority differ: (first's, second's), in the
  // second policy's order.
  std::vector<std::pair<const core::Rule*, const core::Rule*>> changed;
  bool reordered = false;  // the rules of both are in another relative order

  bool same() const {
    return header.empty() && added.empty() && removed.empty() && changed.empty() && !reordered;
  }
  // "2 rule(s) added, 1 removed, 0 changed" and ", reordered" or ", header changed" as they
  // apply.
  std::string counts() const;
};

PolicyDiff diff_policies(const core::PolicyDoc& from, const core::PolicyDoc& to);

// One line per difference, ending with a line feed each:
//   "header    : version 3 -> 4" ...
//   "+ rule \"new\": allow hash <hex> on exec, priority 0"
//   "- rule \"old\": deny path \"/tmp/**\" on exec, priority 10"
//   "~ rule \"bin\": allow path \"/usr/bin/**\" on exec, priority 100 -> allow path \"/usr/**\"
//    on exec, priority 100"
//   "order     : the rules both keep are in another order (document order breaks priority ties)"
// Empty when `diff.same()`.
std::string format_diff(const PolicyDiff& diff);

// "allow hash <hex> on exec, priority 0".
std::string describe_rule(const core::Rule& rule);

}  // namespace tervak::ctl
