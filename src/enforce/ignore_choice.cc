#include "enforce/ignore_choice.h"

#include <variant>

#include "core/engine.h"
#include "platform/os_programs.h"

namespace tervak::enforce {

namespace {

int64_t timestamp_ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

bool same_as_at_exec(const struct stat& now, const exec::FileStatus& at_exec) {
  return static_cast<int64_t>(now.st_dev) == at_exec.dev &&
         static_cast<uint64_t>(now.st_ino) == at_exec.ino && now.st_size == at_exec.size &&
         timestamp_ns(now.st_mtim) == at_exec.mtime_ns &&
         timestamp_ns(now.st_ctim) == at_exec.ctime_ns;
}

bool named_by_a_path_rule(const core::PolicyDoc& policy, std::string_view path) {
  for (const core::Rule& rule : policy.rules) {
    if (rule.surface == core::Surface::kWrite) continue;
    const auto* by_path = std::get_if<core::MatchPath>(&rule.match);
    if (by_path != nullptr && core::glob_match(by_path->pattern, path)) return true;
  }
  return false;
}

}  // namespace

bool may_ignore(const IgnoreFacts& facts, const core::PolicyDoc& policy) {
  const auto* identified = std::get_if<Identified>(facts.outcome);
  if (identified == nullptr || !identified->os_exempt) return false;
  if (!facts.answer->allow || facts.answer->event || facts.is_script) return false;
  if (!facts.path_is_file || !facts.path->usable) return false;
  const struct stat& now = *facts.now;
  if (!S_ISREG(now.st_mode) || now.st_nlink != 1) return false;
  if (!platform::root_only(now.st_uid, now.st_mode)) return false;
  if (!same_as_at_exec(now, *facts.at_exec)) return false;
  return !named_by_a_path_rule(policy, facts.path->text);
}

}  // namespace tervak::enforce
