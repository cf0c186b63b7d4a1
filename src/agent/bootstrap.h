// The start-up path of every subcommand except verify-log, from the parsed options to the
// command context:
//   1. load the trust anchors (the trust directory, `<data>/trust` unless given, then
//      TERVAK_ANCHORS; no anchor at all is fatal);
//   2. resolve and vet the reader group, when one is named;
//   3. open the state directory for writing (takes the exclusive writer lock; fail-closed when
//      the state file is gone but caches or the event log remain);
//   4. read the wall clock (whole Unix seconds, 0 before 1970);
//   5. refresh the documents in force from the inbox (never fails).
// A failure in steps 1 to 3 ends the command with that error; when step 1 or 2 fails nothing
// has been written to the data directory.
#pragma once

#include <cstdlib>
#include <string>

#include "agent/cli.h"
#include "agent/ctx.h"
#include "core/error.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::agent {

// What bootstrap takes from the process. Production uses the defaults; tests replace them.
struct BootstrapSeam {
  platform::Fs& fs = platform::real_fs();
  platform::Accounts& accounts = platform::real_accounts();
  platform::Clock& clock = platform::real_clock();
  // The value of TERVAK_ANCHORS, nullptr when unset.
  const char* anchors_env = std::getenv("TERVAK_ANCHORS");
};

// The trust directory option, or `<data>/trust` when it is absent.
std::string trust_dir_of(const Common& common);

Result<Ctx> bootstrap(const Common& common, const BootstrapSeam& seam = {});

}  // namespace tervak::agent
