// The activator program: its argument rule and the one request it submits.
//
//   Tervak activate [--allow-downgrade]   activation request
//   Tervak deactivate                     deactivation request
//   Tervak status                         properties request
//
// Anything else is a usage error (the usage line on standard error, status 2) and nothing is
// submitted. A valid command creates the request on the main queue, sets one Delegate on it,
// submits it, and leaves the rest to the delegate's closing callback.
#pragma once

#include <string>
#include <vector>

#include "activator/delegate.h"
#include "activator/framework.h"

namespace tervak::activator {

struct Parsed {
  std::string command;  // "activate", "deactivate", "status", or anything else (usage error)
  bool allow_downgrade = false;
  bool operator==(const Parsed&) const = default;
};

// The argument rule; `args` excludes the program name. Words compare exactly.
Parsed parse_args(const std::vector<std::string>& args);

// Parses, sets `allow_downgrade`, and either reports a usage error (returns 2) or creates and
// submits the request for `identifier` to `manager` with `queue` and a delegate speaking
// through `io` (returns 0; the outcome then comes through the queue). The delegate must outlive
// the closing callback, so the caller owns it.
int submit(const std::vector<std::string>& args, const std::string& identifier,
           ExtensionManager& manager, MainQueue& queue, Delegate& delegate, const Io& io);

}  // namespace tervak::activator
