// A policy an operator names on the command line: a policy JSON or a signed bundle, read as the
// agent reads what it is given (the same decoder and the same checks after a signature), for
// the commands that look at a policy without adopting it (explain, diff). A bundle's signature
// is not checked here: `inspect --trust-dir` does that.
#pragma once

#include <span>
#include <string>

#include "core/crypto.h"
#include "core/error.h"
#include "core/policy.h"
#include "ctl/commands.h"

namespace tervak::ctl {

struct LoadedPolicy {
  core::PolicyDoc doc;
  std::string source;  // where and how it was read: "p.json: policy JSON", "p.tvk: signed ..."
};

struct BundlePolicy {
  core::PolicyDoc doc;
  core::KeyId key_id{};  // the key the envelope names as its signer
};

// The policy of a signed bundle's bytes, decoded and checked as the agent checks a payload after
// its signature verified (the signature itself is not checked). Errors: "decode {what}" over the
// agent's own refusal.
Result<BundlePolicy> policy_of_bundle(std::span<const uint8_t> bytes, const std::string& what);

// A policy JSON is an object; an envelope is a CBOR map, whose first byte is never '{'. Either
// way the policy must pass the checks the agent applies after a signature verifies. An absent
// "issued_at" of a JSON is the clock's now. Errors: "open {path}" and the reader's; "parse
// {path}" over the JSON reader's; "{path} breaks the agent's limits"; "{path} is over the
// {cap}-byte cap"; "decode {path}" over the agent's own refusal of a bundle.
Result<LoadedPolicy> load_policy_file(Env& env, const std::string& path);

}  // namespace tervak::ctl
