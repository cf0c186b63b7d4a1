// Lints of a policy the agent would accept but an operator most likely did not mean: what
// `validate` and `sign-policy` point out beyond the agent's own checks. Pure: policy in,
// findings out, in rule order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/policy.h"

namespace tervak::ctl {

struct LintFinding {
  enum class Severity : uint8_t { kWarning, kError };
  Severity severity = Severity::kWarning;
  std::string message;  // "rule \"id\": ...", without a "warning: " or "error: " prefix
  bool operator==(const LintFinding&) const = default;
};

// Warnings: a rule id used by more than one rule (the agent accepts it; events and explain then
// cannot tell the rules apart); an allow path rule that can match under a place any account may
// write (/tmp, /var/tmp, /dev/shm, /home, /run/user) or that reaches across directories from the
// root; an allow rule matching every path (match any, "/**", "**") in an enforce policy.
// Errors: a path pattern that can match no absolute path (empty, or not starting with '/' or a
// wildcard), since every path the agent judges is absolute.
std::vector<LintFinding> lint_policy(const core::PolicyDoc& policy);

// Writes each warning to `warn` as "warning: {message}" on a line of its own. With
// `refuse_errors`, returns the first error as an error about `file` ("{file}: {message}") and
// writes the others as warnings' siblings ("error: {message}"); without it, errors are written as
// warnings too and nothing is refused.
Result<void> report_lint(const std::vector<LintFinding>& findings, std::ostream& warn,
                         const std::string& file, bool refuse_errors);

}  // namespace tervak::ctl
