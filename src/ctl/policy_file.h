// A policy the operator names by its file: a policy JSON or a signed bundle, read as sign-policy
// and the agent read them. The signature of a bundle is not checked here (inspect --trust-dir
// does that); its payload must pass the agent's own checks.
#pragma once

#include <string>

#include "core/error.h"
#include "core/policy.h"
#include "ctl/commands.h"

namespace tervak::ctl {

struct LoadedPolicy {
  core::PolicyDoc doc;
  std::string source;  // where and how it was read, for a policy line
};

// Errors: those of read_input; "parse {path}" over the JSON reader's; "{path} breaks the agent's
// limits"; "{path} is over the {}-byte cap" (a bundle); "decode {path}" over the envelope's or
// the payload's.
Result<LoadedPolicy> load_policy_file(Env& env, const std::string& path);

}  // namespace tervak::ctl
