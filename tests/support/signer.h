// A test-only Ed25519 signer with deterministic keys, and helpers that build signed envelopes the
// way the operator's tool does. Header-only so that benchmarks can use it without the test
// library. Never use outside tests: the keys are derived from a public seed.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/package.h"
#include "core/policy.h"
#include "core/policy_encode.h"
#include "core/signed.h"
#include "core/trust.h"

namespace tervak::testing {

class TestSigner {
 public:
  // The key pair whose seed is 32 copies of `seed`: different seeds give different keys.
  explicit TestSigner(uint8_t seed) {
    std::array<uint8_t, 32> bytes;
    bytes.fill(seed);
    init(bytes);
  }
  explicit TestSigner(const std::array<uint8_t, 32>& seed) { init(seed); }

  const core::PublicKey& public_key() const { return public_key_; }
  core::KeyId key_id() const { return core::key_id_of(public_key_); }

  // A 64-byte detached signature over exactly `message`.
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const {
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
  }

  // An envelope for `payload` signed under `domain` (the kind's domain string).
  core::SignedDocument envelope(std::string_view domain, std::vector<uint8_t> payload) const {
    core::SignedDocument doc;
    doc.key_id = key_id();
    doc.algo = core::kAlgoEd25519;
    doc.signature = sign(core::signed_bytes(domain, payload));
    doc.payload = std::move(payload);
    return doc;
  }

  // An anchor for this signer's key with the given scope.
  core::Anchor anchor(core::AnchorCaps caps = {}) const {
    return core::Anchor{std::move(caps), key_id(), public_key_};
  }

 private:
  void init(const std::array<uint8_t, 32>& seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(public_key_.data(), secret_.data(), seed.data());
  }

  core::PublicKey public_key_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

// The envelope of a policy, canonically encoded and signed under the policy domain.
inline core::SignedDocument signed_policy(const core::PolicyDoc& doc, const TestSigner& signer) {
  return signer.envelope(core::Schema<core::PolicyDoc>::kDomain, core::encode_policy(doc));
}
// The same as the bytes of a `policy.tvk` file.
inline std::vector<uint8_t> signed_policy_envelope(const core::PolicyDoc& doc,
                                                   const TestSigner& signer) {
  return core::encode_payload(signed_policy(doc, signer));
}

// The envelope of an update descriptor, signed under the update domain.
inline core::SignedDocument signed_package(const core::PackageDoc& doc, const TestSigner& signer) {
  return signer.envelope(core::Schema<core::PackageDoc>::kDomain, core::encode_package(doc));
}
// The same as the bytes of an `update.tvk` file.
inline std::vector<uint8_t> signed_package_envelope(const core::PackageDoc& doc,
                                                    const TestSigner& signer) {
  return core::encode_payload(signed_package(doc, signer));
}

}  // namespace tervak::testing
