// The signed envelope that carries every document the agent accepts from outside: its CBOR form
// (strict decoding, canonical encoding), the domain-separated bytes that are signed, and
// verification against the trust anchors with a fixed order of checks:
//   algorithm, key lookup, signature length, signature, decoding, schema, validation, scope.
// A payload is never decoded before its signature verifies. Everything here is a pure function
// of its arguments and may run concurrently over a shared, read-only anchor list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/package.h"
#include "core/package_decode.h"
#include "core/policy.h"
#include "core/policy_decode.h"
#include "core/signed_error.h"
#include "core/trust.h"

namespace tervak::core {

inline constexpr uint8_t kAlgoEd25519 = 1;

// Untrusted until verify_and_decode_by succeeds. Owns its byte strings.
struct SignedDocument {
  KeyId key_id{};
  uint8_t algo = kAlgoEd25519;
  std::vector<uint8_t> payload;    // the document's CBOR, exactly as signed
  std::vector<uint8_t> signature;  // 64 bytes for Ed25519
  bool operator==(const SignedDocument&) const = default;
};

// A CBOR map of exactly "key_id" (8 bytes, as a byte string or an array of 8 integers), "algo"
// (0-255), "payload" and "signature" (byte strings, definite or indefinite, or arrays of
// integers 0-255). Any failure is kMalformed "decode: {reader's description}".
std::expected<SignedDocument, CoreError> decode_payload(std::span<const uint8_t> bytes);

// The canonical form: a 4-entry map with keys in the order key_id, algo, payload, signature;
// key_id as an array of 8 shortest-form integers; definite byte strings with shortest headers.
std::vector<uint8_t> encode_payload(const SignedDocument& envelope);

// What the signature covers: one byte with the domain's length, the domain, the payload.
// REQUIRES: domain.size() < 256.
std::vector<uint8_t> signed_bytes(std::string_view domain, std::span<const uint8_t> payload);

// What a document kind fixes to be carried in an envelope; specialised per kind with:
//   kDomain      the domain string bound into the signed bytes;
//   kSchema      the only accepted schema number;
//   kCapability  the capability the verifying anchor must hold;
//   decode       payload bytes -> document (error text: the reader's description);
//   schema       the document's schema number;
//   validate     the structural check after decoding;
//   scope_mode   the mode that takes part in the scope check, or nullopt.
template <typename T>
struct Schema;

template <>
struct Schema<PolicyDoc> {
  static constexpr std::string_view kDomain = "tervak:policy:v1";
  static constexpr uint16_t kSchema = 1;
  static constexpr Capability kCapability = Capability::kPolicy;
  static Result<PolicyDoc> decode(std::span<const uint8_t> payload) {
    return decode_policy(payload);
  }
  static uint16_t schema(const PolicyDoc& doc) { return doc.schema; }
  static Result<void> validate(const PolicyDoc& doc) { return core::validate(doc); }
  static std::optional<Mode> scope_mode(const PolicyDoc& doc) { return doc.mode; }
};

template <>
struct Schema<PackageDoc> {
  static constexpr std::string_view kDomain = "tervak:update:v1";
  static constexpr uint16_t kSchema = 1;
  static constexpr Capability kCapability = Capability::kUpdate;
  static Result<PackageDoc> decode(std::span<const uint8_t> payload) {
    return decode_package(payload);
  }
  static uint16_t schema(const PackageDoc& doc) { return doc.schema; }
  static Result<void> validate(const PackageDoc&) { return {}; }
  static std::optional<Mode> scope_mode(const PackageDoc&) { return std::nullopt; }
};

// A verified document and a copy of the anchor whose key verified it.
template <typename T>
struct Verified {
  T doc;
  Anchor anchor;
};

// Checks 1 to 4: the algorithm, the first anchor with the envelope's key id (UnknownKey when
// there is none), the signature's length, then the signature over `domain` under each anchor
// with that key id in list order until one verifies (BadSignature when none does). Returns that
// anchor; the pointer is into `anchors`.
std::expected<const Anchor*, CoreError> verify_signature(const SignedDocument& envelope,
                                                         const TrustAnchors& anchors,
                                                         std::string_view domain);

// Check 8: the anchor must allow `capability` and, when `mode` is given, a ceiling of at least
// that mode. Otherwise OutOfScope "anchor {key} is scoped to {caps}; refused Some({kind})" and,
// for a mode, " in {Mode} mode".
std::expected<void, CoreError> check_scope(const Anchor& anchor, Capability capability,
                                           std::optional<Mode> mode);

template <typename T>
std::expected<Verified<T>, CoreError> verify_and_decode_by(const SignedDocument& envelope,
                                                           const TrustAnchors& anchors) {
  using S = Schema<T>;
  TERVAK_ASSIGN_OR_RETURN(auto anchor, verify_signature(envelope, anchors, S::kDomain));
  auto doc = S::decode(envelope.payload);
  if (!doc) return std::unexpected(CoreError::malformed("decode: " + doc.error().message()));
  if (S::schema(*doc) != S::kSchema) {
    return std::unexpected(CoreError::schema_mismatch(S::kSchema, S::schema(*doc)));
  }
  if (auto valid = S::validate(*doc); !valid) {
    return std::unexpected(CoreError::malformed(valid.error().message()));
  }
  TERVAK_TRY(check_scope(*anchor, S::kCapability, S::scope_mode(*doc)));
  return Verified<T>{std::move(*doc), *anchor};
}

}  // namespace tervak::core
