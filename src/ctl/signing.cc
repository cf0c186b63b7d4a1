/*
 * Signs policies and packages, and checks bare payloads, by building an envelope in memory and
 * handing it to `verify_and_decode_by`. The public functions for both only choose the document
 * type, and when signing its encoder, for one of two shared templates. Signing uses the caller's
 * key and scope, while checking generates a key for the one call. A separate lookup reads the
 * scope stored beside a key file, in the form that signing takes.
 */
#include "ctl/signing.h"

#include <fmt/format.h>

#include <cerrno>

#include "connector/regular_file.h"
#include "core/policy_encode.h"
#include "core/signed.h"
#include "core/trust_caps.h"
#include "ctl/input_file.h"

namespace tervak::ctl {

namespace {

// The size bound of a capability file in the agent's trust directory.
constexpr size_t kCapsCap = 4096;

// `payload` must be the encoding of `doc`, which itself serves only as the reference for the round
// trip. Bytes are returned only after verification, comparison and the size check have all passed.
template <typename T>
Result<std::vector<uint8_t>> sign_checked(const SecretKey& key, const core::AnchorCaps& scope,
                                          const T& doc, std::vector<uint8_t> payload) {
  using S = core::Schema<T>;
  core::SignedDocument envelope;
  envelope.key_id = key.key_id();
  envelope.algo = core::kAlgoEd25519;
  // Must come before the next statement, which moves `payload` away.
  envelope.signature = key.sign(core::signed_bytes(S::kDomain, payload));
  envelope.payload = std::move(payload);

  core::TrustAnchors anchors;
  anchors.push_scoped(key.public_key(), scope);
  auto verified = core::verify_and_decode_by<T>(envelope, anchors);
  if (!verified) return fail(verified.error().to_error());
  // Verification shows that the payload decodes, not that it says what the caller meant; a field
  // lost or altered in encoding is caught here.
  if (!(verified->doc == doc)) {
    return fail("internal error: the encoded document does not decode to the one signed");
  }

  std::vector<uint8_t> bundle = core::encode_payload(envelope);
  // Measures the whole envelope, so the key id and signature count too; exactly the cap still
  // passes.
  if (bundle.size() > connector::kBundleCapBytes) {
    return fail(ErrorKind::kInvalidInput,
                "the signed bundle would be {} bytes, over the agent's {}-byte bundle cap",
                bundle.size(), connector::kBundleCapBytes);
  }
  return bundle;
}

template <typename T>
std::expected<T, core::CoreError> check_payload(std::span<const uint8_t> payload) {
  const SecretKey throwaway = SecretKey::generate();
  core::SignedDocument envelope;
  envelope.key_id = throwaway.key_id();
  envelope.algo = core::kAlgoEd25519;
  envelope.payload.assign(payload.begin(), payload.end());
  envelope.signature = throwaway.sign(core::signed_bytes(core::Schema<T>::kDomain, payload));
  core::TrustAnchors anchors;
  anchors.push_scoped(throwaway.public_key(), {});
  TERVAK_ASSIGN_OR_RETURN(auto verified, core::verify_and_decode_by<T>(envelope, anchors));
  return std::move(verified.doc);
}

}  // namespace

std::expected<core::PolicyDoc, core::CoreError> check_policy_payload(
    std::span<const uint8_t> payload) {
  return check_payload<core::PolicyDoc>(payload);
}

std::expected<core::PackageDoc, core::CoreError> check_package_payload(
    std::span<const uint8_t> payload) {
  return check_payload<core::PackageDoc>(payload);
}

Result<std::vector<uint8_t>> sign_policy(const SecretKey& key, const core::AnchorCaps& scope,
                                         const core::PolicyDoc& doc) {
  return sign_checked(key, scope, doc, core::encode_policy(doc));
}

Result<std::vector<uint8_t>> sign_package(const SecretKey& key, const core::AnchorCaps& scope,
                                          const core::PackageDoc& doc) {
  return sign_checked(key, scope, doc, core::encode_package(doc));
}

Result<std::optional<KeyScope>> scope_beside(platform::Fs& fs, const std::string& key_path) {
  constexpr std::string_view kKeyExt = ".key";
  // A name must precede the extension: "keys/corp.key" leads to "keys/corp.caps", while
  // "keys/.key" counts as unknown.
  if (!key_path.ends_with(kKeyExt) || key_path.ends_with("/.key") || key_path == kKeyExt) {
    return std::nullopt;
  }
  KeyScope scope;
  scope.caps_path = key_path.substr(0, key_path.size() - kKeyExt.size()) + ".caps";
  auto text = read_input(fs, scope.caps_path, kCapsCap);
  if (!text) {
    // Only a missing file means unknown; any other read failure is returned, so a restricted key
    // is not mistaken for one without a scope file.
    if (text.error().os_errno() == ENOENT) return std::nullopt;
    return fail(std::move(text.error()));
  }
  TERVAK_ASSIGN_OR_RETURN(scope.caps, core::parse_anchor_caps(*text),
                          fmt::format("parse {}", scope.caps_path));
  return scope;
}

}  // namespace tervak::ctl
