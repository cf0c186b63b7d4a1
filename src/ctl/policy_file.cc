/*
 * Turns a named file into a checked policy by one of two routes, chosen by its first byte that is
 * not white space. JSON is parsed and validated here; anything else goes to policy_of_bundle(),
 * which decodes the envelope and checks its payload. Success means the policy is acceptable in
 * form, not that its claimed signer issued it.
 */
#include "ctl/policy_file.h"

#include <fmt/format.h>

#include <span>

#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/signed.h"
#include "ctl/input_file.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"

namespace tervak::ctl {

Result<BundlePolicy> policy_of_bundle(std::span<const uint8_t> bytes, const std::string& what) {
  auto envelope = core::decode_payload(bytes);
  if (!envelope) return fail(envelope.error().to_error().context(fmt::format("decode {}", what)));
  auto doc = check_policy_payload(envelope->payload);
  if (!doc) return fail(doc.error().to_error().context(fmt::format("decode {}", what)));
  return BundlePolicy{std::move(*doc), envelope->key_id};
}

Result<LoadedPolicy> load_policy_file(Env& env, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_input(env.fs, path, kPolicyJsonCap));
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  // An empty or blank file gives npos, which must be ruled out before indexing; it then takes the
  // bundle route.
  if (first != std::string::npos && bytes[first] == '{') {
    TERVAK_ASSIGN_OR_RETURN(auto doc, parse_policy_json(bytes, env.clock.unix_now()),
                            fmt::format("parse {}", path));
    TERVAK_TRY_CTX(core::validate(doc), fmt::format("{} breaks the agent's limits", path));
    return LoadedPolicy{std::move(doc), fmt::format("{}: policy JSON", path)};
  }
  // The form is unknown until the bytes are read, so the read uses the JSON cap and a bundle's own
  // cap is applied here, before decoding.
  if (bytes.size() > connector::kBundleCapBytes) {
    return fail("{} is over the {}-byte cap", path, connector::kBundleCapBytes);
  }
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  TERVAK_ASSIGN_OR_RETURN(auto bundle, policy_of_bundle(raw, path));
  return LoadedPolicy{std::move(bundle.doc),
                      fmt::format("{}: signed bundle, key {}; signature not checked here", path,
                                  core::hex_id(bundle.key_id))};
}

}  // namespace tervak::ctl
