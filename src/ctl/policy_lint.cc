#include "ctl/policy_lint.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>

#include "core/text_escape.h"
#include "ctl/file_standing.h"

namespace tervak::ctl {

namespace {

using Severity = LintFinding::Severity;

// The pattern up to its first wildcard: every path it matches begins with this.
std::string_view literal_prefix(std::string_view pattern) {
  return pattern.substr(0, std::min(pattern.find_first_of("*?"), pattern.size()));
}

// Nothing but separators and wildcards with a "**" among them: it matches every path.
bool matches_everything(std::string_view pattern) {
  return pattern.find("**") != std::string_view::npos &&
         pattern.find_first_not_of("/*") == std::string_view::npos;
}

// The first user-writable place under which `pattern` can match some path. Its literal prefix
// and "<place>/" must agree as far as the shorter goes ("/t*/x" can match "/tmp/x"); when the
// literal stops short, the rest must be able to reach that deep: "**" can, and otherwise the
// pattern needs as many separators as a path under the place has, since '*' and '?' never match
// one ("/*" cannot reach under "/tmp/").
std::optional<std::string_view> reaches_user_place(std::string_view pattern) {
  const std::string_view lit = literal_prefix(pattern);
  const bool crosses = pattern.find("**") != std::string_view::npos;
  const auto separators = [](std::string_view s) { return std::ranges::count(s, '/'); };
  for (std::string_view place : kUserWritablePlaces) {
    const std::string under = std::string(place) + "/";
    const size_t n = std::min(lit.size(), under.size());
    if (lit.substr(0, n) != std::string_view(under).substr(0, n)) continue;
    if (lit.size() >= under.size() || crosses || separators(pattern) >= separators(under)) {
      return place;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<LintFinding> lint_policy(const core::PolicyDoc& policy) {
  std::vector<LintFinding> out;
  std::map<std::string, size_t> seen;  // id -> how many rules before carry it
  for (const core::Rule& rule : policy.rules) {
    const std::string id = core::quoted(rule.id);
    if (seen[rule.id]++ == 1) {
      out.push_back(
          {Severity::kWarning, fmt::format("rule {}: the id is used by more than one rule", id)});
    }
    const bool allow = rule.action == core::Decision::kAllow;
    const bool enforce = policy.mode == core::Mode::kEnforce;
    if (std::holds_alternative<core::MatchAny>(rule.match)) {
      if (allow && enforce) {
        out.push_back({Severity::kWarning,
                       fmt::format("rule {}: allows every path in an enforce policy", id)});
      }
      continue;
    }
    const auto* path = std::get_if<core::MatchPath>(&rule.match);
    if (path == nullptr) continue;
    const std::string_view p = path->pattern;
    if (p.empty() || (p[0] != '/' && p[0] != '*')) {
      out.push_back(
          {Severity::kError,
           fmt::format("rule {}: path pattern {} is relative; the agent judges absolute paths "
                       "only, so it never matches",
                       id, core::quoted(p))});
      continue;
    }
    if (!allow) continue;
    if (matches_everything(p)) {
      if (enforce) {
        out.push_back({Severity::kWarning,
                       fmt::format("rule {}: path pattern {} allows every path in an enforce "
                                   "policy",
                                   id, core::quoted(p))});
      }
      continue;
    }
    if (literal_prefix(p).size() <= 1 && p.find("**") != std::string_view::npos) {
      out.push_back({Severity::kWarning,
                     fmt::format("rule {}: path pattern {} reaches across directories from the "
                                 "root, user-writable places included",
                                 id, core::quoted(p))});
    } else if (auto place = reaches_user_place(p)) {
      out.push_back({Severity::kWarning,
                     fmt::format("rule {}: path pattern {} can match under {}, where any account "
                                 "may write",
                                 id, core::quoted(p), *place)});
    }
  }
  return out;
}

Result<void> report_lint(const std::vector<LintFinding>& findings, std::ostream& warn,
                         const std::string& file, bool refuse_errors) {
  const LintFinding* first_error = nullptr;
  for (const LintFinding& f : findings) {
    if (f.severity == Severity::kError && refuse_errors) {
      if (first_error == nullptr) {
        first_error = &f;
        continue;
      }
      warn << fmt::format("error: {}\n", f.message);
      continue;
    }
    warn << fmt::format("warning: {}\n", f.message);
  }
  if (first_error != nullptr) {
    return fail(ErrorKind::kInvalidInput, "{}: {}", file, first_error->message);
  }
  return {};
}

}  // namespace tervak::ctl
