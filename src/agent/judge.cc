/*
 * Formats one verdict as a single line, with `enforced` printed as true or false and `-` standing
 * in when the verdict names no rule.
 */
#include "agent/judge.h"

#include <fmt/format.h>

namespace tervak::agent {

std::string verdict_line(core::Surface surface, std::string_view path,
                         const core::Verdict& verdict) {
  return fmt::format("{} {} -> {} (enforced={}, reason={}, rule={})", core::display_name(surface),
                     path, core::display_name(verdict.decision), verdict.blocked,
                     core::display_name(verdict.reason), verdict.rule_id.value_or("-"));
}

}  // namespace tervak::agent
