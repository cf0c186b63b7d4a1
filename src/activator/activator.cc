/*
 * Turns the program's words into one request and hands it to the manager. The outcome comes later
 * through the delegate, so a return of 0 means submitted, not succeeded. The downgrade flag is
 * stored before submission because the replacement callback reads it.
 */
#include "activator/activator.h"

#include "activator/texts.h"

namespace tervak::activator {

Parsed parse_args(const std::vector<std::string>& args) {
  Parsed p;
  if (args.size() == 2) {
    if (args[1] == "--allow-downgrade") {
      p.allow_downgrade = true;
      // After the flag, any first word but activate leaves the command empty, so "status
      // --allow-downgrade" is a usage error.
      if (args[0] == "activate") p.command = "activate";
    }
  } else if (args.size() == 1) {
    p.command = args[0];
  }
  return p;
}

int submit(const std::vector<std::string>& args, const std::string& identifier,
           ExtensionManager& manager, MainQueue& queue, Delegate& delegate, const Io& io) {
  const Parsed parsed = parse_args(args);
  allow_downgrade = parsed.allow_downgrade;
  std::shared_ptr<Request> request;
  if (parsed.command == "activate") {
    request = Request::activation(identifier, queue);
  } else if (parsed.command == "deactivate") {
    request = Request::deactivation(identifier, queue);
  } else if (parsed.command == "status") {
    request = Request::properties(identifier, queue);
  } else {
    io.err << kUsage;
    io.err.flush();
    return 2;
  }
  request->set_delegate(&delegate);
  manager.submit_request(std::move(request));
  return 0;
}

}  // namespace tervak::activator
