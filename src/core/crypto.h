// Cryptographic primitives of the core: SHA-256 (OpenSSL, hardware-accelerated where the CPU
// allows), MD5 (only to compare a file with the package manager's record of it; never for
// trust on its own), SHA-512, strict Ed25519 verification (libsodium), key ids and the hexadecimal
// codec. Every function is pure and thread-safe; none allocates beyond its returned value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy.h"

namespace tervak::core {

using Sha512 = std::array<uint8_t, 64>;
// The first 8 bytes of the SHA-256 of an Ed25519 public key.
using KeyId = std::array<uint8_t, 8>;
using PublicKey = std::array<uint8_t, 32>;

Sha256 sha256(std::span<const uint8_t> bytes);
inline Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
Sha512 sha512(std::span<const uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces (files read in chunks, hash chains).
// Not copyable; one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Returns the digest and resets the hasher for a new message.
  Sha256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so callers need no OpenSSL headers
};

// Incremental MD5, the digest the package manager records for each file it installs. It is
// compared only alongside a SHA-256 of the same bytes, read in the same pass. Not copyable; one
// thread at a time.
using Md5 = std::array<uint8_t, 16>;
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  // Returns the digest and resets the hasher for a new message.
  Md5 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

KeyId key_id_of(const PublicKey& public_key);

// Lower-case hexadecimal, two digits per byte in byte order.
std::string hex_encode(std::span<const uint8_t> bytes);
// Either case; an odd length or a non-hex digit gives nullopt.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// Exactly 2 * out.size() digits of either case into `out`; false for any other length or a
// non-hex digit (`out` is then unspecified).
bool hex_decode(std::string_view text, std::span<uint8_t> out);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// A key id as it appears in messages: 16 lower-case hexadecimal digits.
std::string hex_id(const KeyId& key_id);

enum class VerifyResult : uint8_t {
  kOk,
  kBadSignature,
  kUnknownKey,  // the public key does not decode as a curve point
};

// Ed25519 verification in its strict form: S must be canonical (below the group order), R and A
// must not be of small order, and the cofactorless equation [S]B = R + [k]A is checked by
// comparing encodings in constant time. A signature of any length other than 64 bytes is
// kBadSignature (once the key has been found to decode).
VerifyResult verify_ed25519(const PublicKey& public_key, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature);

// True when the 32 bytes are the encoding of a point on the curve as the decoding rule of
// Ed25519 defines it: the y coordinate below the field prime, x recoverable, and no encoding
// of x = 0 with the sign bit set. Subgroup membership is not examined.
bool ed25519_point_decodes(const PublicKey& public_key);

}  // namespace tervak::core
