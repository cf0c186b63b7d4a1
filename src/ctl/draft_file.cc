/*
 * Turns a policy into JSON and hands it to write_output only once parsing that same text, with the
 * policy's own issued_at, yields an equal document.
 */
#include "ctl/draft_file.h"

#include "ctl/output_file.h"
#include "ctl/policy_json.h"

namespace tervak::ctl {

Result<void> write_draft(Env& env, const std::string& out, const core::PolicyDoc& policy) {
  const std::string json = policy_to_json(policy);
  auto again = parse_policy_json(json, policy.issued_at);
  if (!again || *again != policy) {
    return fail("the draft policy does not read back as written; nothing written");
  }
  return write_output(env.fs, out, json, kPublicFileMode, Replace::kAllowed);
}

}  // namespace tervak::ctl
