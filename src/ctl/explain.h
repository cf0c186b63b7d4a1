// Why the engine decides what it decides: the rules that take part for a subject, those that
// match, the best deny and allow rules kept by priority, and the verdict. The trace follows the
// engine's linear scan (document order, strict priority replacement); the verdict is the one the
// agent reaches through its policy index (checked against the scan), and the trace is refused
// if its deciding rule differs from it, so an explanation can never describe a decision the
// agent would not make.
//
// Pure; thread-safe over a shared policy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/error.h"
#include "core/policy.h"

namespace tervak::ctl {

struct Trace {
  // The canonical-path test ran (path_usable) and failed: no rule was consulted.
  bool non_canonical = false;
  size_t taking_part = 0;       // rules whose surface and match kind apply to the subject
  std::vector<size_t> matched;  // indices into policy.rules, in document order
  std::optional<size_t> deny;   // the deny candidate kept by priority
  std::optional<size_t> allow;  // the allow candidate kept by priority
  core::Verdict verdict;        // the engine's
};

// Whether `rule` takes part for `subject` (its surface applies and the subject has what its
// match kind needs) and, when it does, whether it matches; the engine's tests.
bool takes_part(const core::Rule& rule, const core::EvalSubject& subject);
bool rule_matches(const core::Rule& rule, const core::EvalSubject& subject);

// Errors: "the explanation disagrees with the engine (...)" when the trace's deciding rule or
// decision is not the engine's; "the agent's indexed engine and its reference scan disagree".
Result<Trace> explain(const core::PolicyDoc& policy, const core::EvalSubject& subject);

// The trace in words, one line per matching rule, ending with the verdict line.
std::string format_trace(const core::PolicyDoc& policy, const Trace& trace);

// "hash \"<hex>\"", "publisher \"...\"", "path \"/usr/bin/**\"", "any".
std::string describe_match(const core::Match& match);

}  // namespace tervak::ctl
