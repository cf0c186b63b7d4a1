// Writing a draft policy (learn, allow, rollback, prune): the JSON sign-policy reads, proven to
// read back as the very policy built before anything is written, then written atomically
// (output_file.h), replacing an older draft of that name.
#pragma once

#include <string>

#include "core/error.h"
#include "core/policy.h"
#include "ctl/commands.h"

namespace tervak::ctl {

// Errors: "the draft policy does not read back as written; nothing written"; write_output's.
Result<void> write_draft(Env& env, const std::string& out, const core::PolicyDoc& policy);

}  // namespace tervak::ctl
