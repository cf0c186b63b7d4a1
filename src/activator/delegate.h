// The activator's answers to the framework's callbacks: what it prints for each, and which of
// them end the program with which status. The delegate keeps no state of its own; the one
// process-wide input, `allow_downgrade`, is written before the request is submitted and only
// read afterwards (all callbacks run on the main queue, one at a time).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "activator/framework.h"

namespace tervak::activator {

// Set by the argument parsing, read by the replacement decision.
extern bool allow_downgrade;

// Where the program speaks and how it ends. Production: standard output and error, and a
// process exit; tests capture all three.
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::function<void(int status)> exit;
};

class Delegate final : public RequestDelegate {
 public:
  explicit Delegate(const Io& io) : io_(io) {}

  // Refuses an offered build that orders before the installed one unless downgrades are
  // allowed; otherwise replaces (an equal build included). Never ends the program.
  ReplacementAction action_for_replacing(const Request& request,
                                         const ExtensionProperties& existing,
                                         const ExtensionProperties& offered) override;
  // Prints the approval line at once and keeps waiting, with no time limit.
  void needs_user_approval(const Request& request) override;
  // "done" (status 0), or the after-reboot line for any other result (status 0).
  void did_finish(const Request& request, RequestResult result) override;
  // The failure line and, for an authorization failure, the hint; status 1.
  void did_fail(const Request& request, const ExtensionError& error) override;
  // One line per record, or "not installed"; status 0.
  void found_properties(const Request& request,
                        const std::vector<ExtensionProperties>& properties) override;

 private:
  const Io& io_;  // the output channel, not request state
};

}  // namespace tervak::activator
