// Running the built tervak-ctl (and the agent beside it) in end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "e2e/process_support.h"

namespace tervak::testing {

inline const std::string kCtlBinary = TERVAK_BINARY_DIR "/src/ctl/tervak-ctl";

inline ProcessResult ctl(std::vector<std::string> args,
                         const std::vector<std::string>& extra_env = {}) {
  args.insert(args.begin(), "tervak-ctl");
  return run_process(kCtlBinary, args, extra_env);
}

inline ProcessResult enforcer(std::vector<std::string> args,
                              const std::vector<std::string>& extra_env = {}) {
  args.insert(args.begin(), "tervak-enforcer");
  return run_process(kEnforcerBinary, args, extra_env);
}

}  // namespace tervak::testing
