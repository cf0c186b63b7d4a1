// Signing a document so that the agent accepts it, proven before anything is written: the
// envelope is built, signed under the kind's domain, and then run through the agent's own
// verification (`verify_and_decode_by`, with the signing key as the only anchor and the key's
// scope as the agent will know it). What that verification refuses, the tool refuses, with the
// agent's own words; what it accepts decodes back to the very document that was signed.
//
// Pure apart from the key's signing; thread-safe for distinct arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/package.h"
#include "core/policy.h"
#include "core/signed_error.h"
#include "core/trust.h"
#include "ctl/key_file.h"
#include "platform/fs.h"

namespace tervak::ctl {

// The canonical envelope bytes (the content of policy.tvk or update.tvk). Errors:
//   the agent's verdict as its display text ("malformed document: rule \"r1\": path pattern is
//   2048 bytes (max 1024)", "schema mismatch: expected 1, got 2", "signer not authorized:
//   anchor ... is scoped to ...; refused Some(Policy) in Enforce mode");
//   "the signed bundle would be {n} bytes, over the agent's {cap}-byte bundle cap".
Result<std::vector<uint8_t>> sign_policy(const SecretKey& key, const core::AnchorCaps& scope,
                                         const core::PolicyDoc& doc);
Result<std::vector<uint8_t>> sign_package(const SecretKey& key, const core::AnchorCaps& scope,
                                          const core::PackageDoc& doc);

// The agent's checks of a payload that follow the signature (decoding, schema, `validate`), run
// by the agent's own verification code: the payload is signed with a throwaway key that is the
// only, unrestricted anchor, so only these checks can fail. The error is the agent's.
std::expected<core::PolicyDoc, core::CoreError> check_policy_payload(
    std::span<const uint8_t> payload);
std::expected<core::PackageDoc, core::CoreError> check_package_payload(
    std::span<const uint8_t> payload);

// The scope a key will have in a trust directory laid out by keygen: the capability file
// beside the key file ("DIR/NAME.key" -> "DIR/NAME.caps"), parsed as the agent parses it.
// Absent (no such file, or a key path not ending in ".key"): nullopt, meaning unknown here.
// A capability file that is present but unreadable or invalid is an error ("parse {path}"),
// since the agent would skip that key altogether.
struct KeyScope {
  std::string caps_path;
  core::AnchorCaps caps;
};
Result<std::optional<KeyScope>> scope_beside(platform::Fs& fs, const std::string& key_path);

}  // namespace tervak::ctl
