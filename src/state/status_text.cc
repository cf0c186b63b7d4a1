#include "state/status_text.h"

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/text_escape.h"

namespace tervak::state {

std::string_view backend_description() {
#if defined(__APPLE__)
  return "macos-endpoint-security (tervak-enforcer enforce)";
#else
  return "linux-fanotify (tervak-enforcer enforce)";
#endif
}

namespace {

std::string policy_line(const Active& active, uint64_t policy_floor) {
  if (active.policy) {
    const core::PolicyDoc& p = *active.policy;
    return fmt::format("policy         : {} v{} mode={} default={} rules={}{}\n",
                       core::escaped(p.policy_id), p.version, core::display_name(p.mode),
                       core::display_name(p.default_decision), p.rules.size(),
                       active.expired ? "  [EXPIRED \u2013 still enforcing, re-sign]" : "");
  }
  if (active.rejected) {
    return fmt::format(
        "policy         : REJECTED - {}; NOT enforcing, re-sign within this build's bounds\n",
        core::escaped(*active.rejected));
  }
  if (policy_floor > 0) {
    return fmt::format(
        "policy         : LOST - a policy was committed (floor v{}) but none now loads; "
        "FAIL-CLOSED default-deny, investigate tampering\n",
        policy_floor);
  }
  return "policy         : NONE (fail-closed: default-deny under enforce once provisioned)\n";
}

// Both bounds are optional and inclusive. With not_before 100 and not_after 200, t = 99 is not yet
// valid, 100 and 200 get no suffix, and 201 is expired.
std::string_view validity_suffix(const core::PackageDoc& d, int64_t t) {
  if (d.not_before && t < *d.not_before) return " [NOT YET VALID]";
  if (d.not_after && t > *d.not_after) return " [EXPIRED - stage-update will refuse it]";
  return "";
}

}  // namespace

std::string format_status(const Active& active, uint64_t policy_floor, bool egresses) {
  std::string out = fmt::format("tervak-enforcer {}\n", core::kAgentVersion);
  out += fmt::format("backend        : {} (realtime enforcing: {})\n", backend_description(), true);
  out += fmt::format("connector      : local (egresses: {})\n", egresses);
  out += policy_line(active, policy_floor);
  if (active.package) {
    const core::PackageDoc& d = *active.package;
    out += fmt::format(
        "update         : {} v{} agent={} {}/{} verified descriptor{}; NOT installed - verify "
        "with stage-update, install with the platform installer\n",
        core::escaped(d.package_id), d.version, core::escaped(d.agent_version),
        core::escaped(d.platform.os), core::escaped(d.platform.arch),
        validity_suffix(d, active.now));
  }
  return out;
}

namespace {

// "enforce --os-allow --observe: every exec allowed, verdicts logged".
std::string effective_mode(const AgentRuntime& rt, const core::PolicyDoc* policy) {
  if (rt.command == "watch") return "watch: observe-only, every exec allowed, verdicts logged";
  std::string how = fmt::format("{}{}{}", rt.command, rt.os_allow ? " --os-allow" : "",
                                rt.observe ? " --observe" : "");
  // What the agent itself says, not the policy the view weighed: a bundle the view sees in the
  // inbox may not be adopted yet.
  if (rt.waiting) return how + ": waiting for a policy, nothing judged until one is adopted";
  if (rt.observe) return how + ": every exec allowed, verdicts logged";
  if (policy == nullptr) return how + ": no policy in force";
  if (policy->mode == core::Mode::kEnforce) {
    return fmt::format("{}: policy mode {}, denials blocked", how,
                       core::display_name(policy->mode));
  }
  return fmt::format("{}: policy mode {}, every exec allowed, verdicts logged", how,
                     core::display_name(policy->mode));
}

}  // namespace

std::string agent_line(std::optional<pid_t> holder, const std::optional<AgentRuntime>& runtime,
                       const core::PolicyDoc* policy) {
  constexpr std::string_view kLabel = "agent          : ";
  if (!holder) {
    if (runtime) {
      return fmt::format(
          "{}not running (stale runtime file of pid {}, which no longer holds the data "
          "directory)\n",
          kLabel, runtime->pid);
    }
    return fmt::format("{}not running\n", kLabel);
  }
  // A holder without a positive pid cannot be matched to a runtime file, so this case comes before
  // the comparison below.
  if (*holder <= 0) {
    return fmt::format(
        "{}unknown (the data directory is locked by a process in another pid namespace)\n", kLabel);
  }
  // With a runtime file naming pid 41 and the lock held by pid 52, the file is disregarded and 52
  // is reported. Past this test runtime is known to be set, which the last return relies on.
  if (!runtime || runtime->pid != *holder) {
    return fmt::format(
        "{}not running (the data directory is locked by pid {}, which wrote no runtime file: a "
        "one-shot command such as run or eval)\n",
        kLabel, *holder);
  }
  return fmt::format("{}running (pid {}, {})\n", kLabel, *holder, effective_mode(*runtime, policy));
}

}  // namespace tervak::state
