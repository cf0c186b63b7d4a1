/*
 * Converts the policy enums to and from text and checks a policy document against its size limits.
 * The parse functions accept exactly the words that serialized_name produces, so the two must
 * change together; the capitalised display names do not parse back. validate walks the rules in
 * order, counts stars through wildcard_runs, and returns the first breach as an error.
 */
#include "core/policy.h"

#include <fmt/format.h>

#include "core/text_escape.h"

namespace tervak::core {

std::string_view display_name(Mode m) {
  switch (m) {
    case Mode::kObserve: return "Observe";
    case Mode::kAudit: return "Audit";
    case Mode::kEnforce: return "Enforce";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}
// Anything other than kAllow reads as Deny, so no "?" fallback exists here.
std::string_view display_name(Decision d) { return d == Decision::kAllow ? "Allow" : "Deny"; }
std::string_view display_name(Surface s) {
  switch (s) {
    case Surface::kExec: return "Exec";
    case Surface::kWrite: return "Write";
    case Surface::kBoth: return "Both";
  }
  return "?";
}
std::string_view serialized_name(Mode m) {
  switch (m) {
    case Mode::kObserve: return "observe";
    case Mode::kAudit: return "audit";
    case Mode::kEnforce: return "enforce";
  }
  return "?";
}
std::string_view serialized_name(Decision d) { return d == Decision::kAllow ? "allow" : "deny"; }
std::string_view serialized_name(Surface s) {
  switch (s) {
    case Surface::kExec: return "exec";
    case Surface::kWrite: return "write";
    case Surface::kBoth: return "both";
  }
  return "?";
}

// Matching is exact and case-sensitive: "Enforce" or an empty string gives nullopt.
std::optional<Mode> parse_mode(std::string_view s) {
  if (s == "observe") return Mode::kObserve;
  if (s == "audit") return Mode::kAudit;
  if (s == "enforce") return Mode::kEnforce;
  return std::nullopt;
}
std::optional<Decision> parse_decision(std::string_view s) {
  if (s == "allow") return Decision::kAllow;
  if (s == "deny") return Decision::kDeny;
  return std::nullopt;
}
std::optional<Surface> parse_surface_name(std::string_view s) {
  if (s == "exec") return Surface::kExec;
  if (s == "write") return Surface::kWrite;
  if (s == "both") return Surface::kBoth;
  return std::nullopt;
}

size_t wildcard_runs(std::string_view pattern) {
  size_t runs = 0;
  bool in_run = false;
  for (char c : pattern) {
    if (c == '*') {
      if (!in_run) ++runs;
      in_run = true;
    } else {
      in_run = false;
    }
  }
  return runs;
}

Result<void> validate(const PolicyDoc& doc) {
  if (doc.rules.size() > kMaxRules) {
    return fail(ErrorKind::kInvalidInput, "policy has {} rules (max {})", doc.rules.size(), kMaxRules);
  }
  for (const Rule& rule : doc.rules) {
    // Stays empty while the rule passes; match kinds not tested below have no limit here.
    std::string detail;
    if (const auto* p = std::get_if<MatchPublisher>(&rule.match)) {
      if (p->publisher.size() > kMaxPublisherBytes) {
        detail = fmt::format("publisher is {} bytes (max {})", p->publisher.size(), kMaxPublisherBytes);
      }
    } else if (const auto* g = std::get_if<MatchPath>(&rule.match)) {
      // Length is tested first, so runs are counted only in patterns of bounded size. A value
      // equal to its limit passes.
      if (g->pattern.size() > kMaxPatternBytes) {
        detail = fmt::format("path pattern is {} bytes (max {})", g->pattern.size(), kMaxPatternBytes);
      } else if (size_t runs = wildcard_runs(g->pattern); runs > kMaxWildcardRuns) {
        detail = fmt::format("path pattern has {} wildcard runs (max {})", runs, kMaxWildcardRuns);
      }
    }
    if (!detail.empty()) {
      return fail(ErrorKind::kInvalidInput, "rule {}: {}", quoted(rule.id), detail);
    }
  }
  return {};
}

}  // namespace tervak::core
