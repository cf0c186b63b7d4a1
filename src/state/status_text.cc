#include "state/status_text.h"

#include <fmt/format.h>

#include "core/build_info.h"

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
    return fmt::format("policy         : {} v{} mode={} default={} rules={}{}\n", p.policy_id,
                       p.version, core::display_name(p.mode),
                       core::display_name(p.default_decision), p.rules.size(),
                       active.expired ? "  [EXPIRED \u2013 still enforcing, re-sign]" : "");
  }
  if (active.rejected) {
    return fmt::format(
        "policy         : REJECTED - {}; NOT enforcing, re-sign within this build's bounds\n",
        *active.rejected);
  }
  if (policy_floor > 0) {
    return fmt::format(
        "policy         : LOST - a policy was committed (floor v{}) but none now loads; "
        "FAIL-CLOSED default-deny, investigate tampering\n",
        policy_floor);
  }
  return "policy         : NONE (fail-closed: default-deny under enforce once provisioned)\n";
}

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
        d.package_id, d.version, d.agent_version, d.platform.os, d.platform.arch,
        validity_suffix(d, active.now));
  }
  return out;
}

}  // namespace tervak::state
