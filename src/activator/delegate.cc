/*
 * Turns each framework callback into text and, for the closing ones, an exit status. The
 * replacement question is answered by its return value and leaves the program running, so a
 * refusal is explained here while the closing callback that follows decides the status.
 */
#include "activator/delegate.h"

#include "activator/texts.h"
#include "activator/version_compare.h"

namespace tervak::activator {

bool allow_downgrade = false;

ReplacementAction Delegate::action_for_replacing(const Request&,
                                                 const ExtensionProperties& existing,
                                                 const ExtensionProperties& offered) {
  // The sign decides: below zero means the offered build orders first. Identical build texts
  // compare as 0 and pass, so installing the same build again needs no flag.
  if (!allow_downgrade && compare_numeric(offered.bundle_version, existing.bundle_version) < 0) {
    io_.err << "refusing to downgrade build " << existing.bundle_version << " to "
            << offered.bundle_version << " (pass --allow-downgrade)\n";
    io_.err.flush();
    return ReplacementAction::kCancel;
  }
  io_.out << "replacing " << existing.bundle_short_version << " (" << existing.bundle_version
          << ") with " << offered.bundle_short_version << " (" << offered.bundle_version << ")\n";
  return ReplacementAction::kReplace;
}

void Delegate::needs_user_approval(const Request&) {
  io_.out << kApprovalLine << '\n';
  // Whoever waits on the other end must see this before the user acts, however long that takes.
  io_.out.flush();
}

void Delegate::did_finish(const Request&, RequestResult result) {
  io_.out << (result == RequestResult::kCompleted ? "done\n"
                                                  : "done; takes effect after a reboot\n");
  io_.exit(0);
}

void Delegate::did_fail(const Request&, const ExtensionError& error) {
  io_.err << "failed: " << error.description << " (" << kErrorDomain << ' ' << error.code << ")\n";
  // The hint must be written before the exit call, which in production does not return.
  if (error.code == error_code::kAuthorizationRequired) io_.err << kAuthorizationHint << '\n';
  io_.exit(1);
}

void Delegate::found_properties(const Request& request,
                                const std::vector<ExtensionProperties>& properties) {
  // With no record to take a name from, the line uses the request's identifier. The loop then does
  // nothing and the status is still 0.
  if (properties.empty()) io_.out << request.identifier() << ": not installed\n";
  for (const ExtensionProperties& p : properties) {
    io_.out << p.bundle_identifier << ' ' << p.bundle_short_version << " (" << p.bundle_version
            << "): " << (p.enabled ? "enabled" : "disabled")
            << (p.awaiting_user_approval ? ", awaiting approval" : "")
            << (p.uninstalling ? ", uninstalling" : "") << '\n';
  }
  io_.exit(0);
}

}  // namespace tervak::activator
