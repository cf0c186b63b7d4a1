// The policy as an operator writes it: JSON with the payload's own field names.
//
//   {"schema": 1, "policy_id": "corp", "version": 3, "issued_at": 1700000000,
//    "not_after": null, "mode": "enforce", "default_decision": "deny",
//    "rules": [{"id": "no-tmp", "action": "deny", "match": {"path": "/tmp/**"},
//               "surface": "exec", "priority": 10},
//              {"id": "all", "action": "allow", "match": "any", "surface": "both"}]}
//
// A match is {"hash": "<64 hexadecimal digits, either case>"}, {"publisher": "..."},
// {"path": "<glob>"} or the string "any". Required and optional members are those of the
// signed payload, except that "issued_at" may be omitted (the time of signing is used).
//
// Reading is strict, field by field, so a mistake is named where it was made instead of
// surfacing later as a payload the agent refuses: unknown and repeated members, missing
// members, wrong types, integers outside the field's range (and any fraction or exponent),
// unknown enumeration names, and hashes of the wrong length are errors whose message ends
// with the member's location (" at rules[2].match.hash"). The structural limits (rule count,
// pattern sizes) are deliberately not checked here: the agent's own `validate` does that on
// the encoded payload, so the tool and the agent cannot disagree about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/policy.h"

namespace tervak::ctl {

// `now` fills an absent "issued_at"; `issued_at_defaulted`, when given, tells whether it did.
Result<core::PolicyDoc> parse_policy_json(std::string_view text, int64_t now,
                                          bool* issued_at_defaulted = nullptr);

// The same form, every member written (not_after as null when absent, every rule's priority),
// pretty-printed with two-space indentation and a final newline. Reading it back gives the
// same policy.
std::string policy_to_json(const core::PolicyDoc& doc);

}  // namespace tervak::ctl
