/*
 * Converts envelopes between CBOR bytes and SignedDocument, and supplies the two checks that
 * verify_and_decode_by places around its typed decoding. verify_signature runs first and yields a
 * pointer into the anchor list, which check_scope reads after decoding, so that list must stay
 * unchanged in between. The payload is handled here as opaque bytes, and no state is kept between
 * calls.
 */
#include "core/signed.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/cbor_encoder.h"
#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using cbor::Decoded;
using cbor::Reader;

// A name's position here is the field number that decode_signed switches on, so the two must be
// reordered together.
constexpr std::string_view kEnvelopeFields[] = {"key_id", "algo", "payload", "signature"};
constexpr uint32_t kEnvelopeRequired = 0b1111;
constexpr std::string_view kByteForms = "a byte string or an array of bytes";

Decoded<SignedDocument> decode_signed(Reader& r) {
  SignedDocument doc;
  auto member = [&](size_t field) -> Decoded<> {
    switch (field) {
      case 0:
        return r.read_fixed_bytes(doc.key_id, "8 bytes");
      case 1:
        return cbor::read_into(r, doc.algo);
      case 2:
        return r.read_bytes(doc.payload, kByteForms);
      default:
        // The length is not checked here: a signature of 63 bytes decodes and is refused by
        // verify_signature, as BadSignature and not as Malformed.
        return r.read_bytes(doc.signature, kByteForms);
    }
  };
  TERVAK_TRY(cbor::read_fields(r, "an envelope map", kEnvelopeFields, kEnvelopeRequired, member));
  return doc;
}

}  // namespace

std::expected<SignedDocument, CoreError> decode_payload(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  auto doc = decode_signed(reader);
  if (!doc) return std::unexpected(CoreError::malformed("decode: " + doc.error().text()));
  return std::move(*doc);
}

std::vector<uint8_t> encode_payload(const SignedDocument& envelope) {
  cbor::Encoder e(64 + envelope.payload.size() + envelope.signature.size());
  e.map(4);
  e.text("key_id");
  e.array(envelope.key_id.size());
  for (uint8_t b : envelope.key_id) e.uint(b);
  e.text("algo");
  e.uint(envelope.algo);
  e.text("payload");
  e.bytes(envelope.payload);
  e.text("signature");
  e.bytes(envelope.signature);
  return std::move(e).take();
}

std::vector<uint8_t> signed_bytes(std::string_view domain, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(1 + domain.size() + payload.size());
  // The length byte fixes where the domain ends: "ab" with payload "c" gives 02 61 62 63, but "a"
  // with "bc" gives 01 61 62 63. Without it both would sign the same bytes. A domain of 256 bytes
  // would wrap to 0.
  out.push_back(static_cast<uint8_t>(domain.size()));
  out.insert(out.end(), domain.begin(), domain.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<const Anchor*, CoreError> verify_signature(const SignedDocument& envelope,
                                                         const TrustAnchors& anchors,
                                                         std::string_view domain) {
  if (envelope.algo != kAlgoEd25519) {
    return std::unexpected(CoreError::unsupported_algo(envelope.algo));
  }
  const auto& list = anchors.anchors();
  auto first = std::ranges::find(list, envelope.key_id, &Anchor::key_id);
  if (first == list.end()) return std::unexpected(CoreError::unknown_key());
  if (envelope.signature.size() != 64) return std::unexpected(CoreError::bad_signature());
  const std::vector<uint8_t> message = signed_bytes(domain, envelope.payload);
  // Key ids are only 8 bytes, so several anchors may share one: each is tried in list order.
  for (auto it = first; it != list.end(); ++it) {
    // The search above stopped at the first match, so later entries still need their id compared.
    if (it->key_id != envelope.key_id) continue;
    if (verify_ed25519(it->public_key, message, envelope.signature) == VerifyResult::kOk) {
      return &*it;
    }
  }
  return std::unexpected(CoreError::bad_signature());
}

std::expected<void, CoreError> check_scope(const Anchor& anchor, Capability capability,
                                           std::optional<Mode> mode) {
  const AnchorCaps& caps = anchor.caps;
  // Absent kinds allow every capability, while a present but empty list allows none.
  const bool kind_ok =
      !caps.kinds || std::ranges::find(*caps.kinds, capability) != caps.kinds->end();
  // Without a mode, as for packages, the anchor's ceiling plays no part.
  const bool mode_ok = !mode || !caps.max_mode || *mode <= *caps.max_mode;
  if (kind_ok && mode_ok) return {};
  std::string mode_part;
  if (mode) mode_part = fmt::format(" in {} mode", display_name(*mode));
  return std::unexpected(CoreError::out_of_scope(
      fmt::format("anchor {} is scoped to {}; refused Some({}){}", hex_id(anchor.key_id),
                  debug_string(caps), debug_name(capability), mode_part)));
}

}  // namespace tervak::core
