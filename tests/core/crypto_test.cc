/*
 * Checks the hashing, hex and Ed25519 verification functions against published answers, freshly
 * made signatures and hand-built edge cases. Two helpers turn hex text into byte vectors and
 * fixed-size keys for the tables. Several signature tests begin with a signature that verifies,
 * change one thing and state which result must follow. libsodium is called directly only where a
 * test needs a signature that ordinary signing would not produce. No test leaves state behind for
 * another.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "support/signer.h"

namespace tervak::core {
namespace {

// A malformed literal is recorded as a test failure, but the caller still gets an empty vector and
// runs on. ASSERT_TRUE would not compile here, because it needs a function that returns void.
std::vector<uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// Copies at most k.size() bytes. Shorter input leaves zeros at the end and longer input is cut
// off, neither of which is reported, so table entries must have the exact length.
PublicKey key(std::string_view text) {
  PublicKey k{};
  auto bytes = unhex(text);
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), k.begin());
  return k;
}

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(hex_encode(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" into "a" and "bc" must not change the digest: the hasher works on the joined
  // bytes, not on the separate calls.
  Sha256Hasher h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), sha256(std::string_view("abc")));
  // finish() resets: the next message starts empty.
  EXPECT_EQ(h.finish(), sha256(std::string_view("")));
}

TEST(Hex, IdsAndCodec) {
  // Two lowercase digits per byte in array order, so the leading 0x01 keeps its zero.
  EXPECT_EQ(hex_id(KeyId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}), "0123456789abcdef");
  EXPECT_EQ(hex_decode("00Ff7a"), (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
  EXPECT_FALSE(hex_decode("abc"));  // odd length
  EXPECT_FALSE(hex_decode("0g"));
  // General number parsers such as strtol take a sign; here both characters must be hex digits.
  EXPECT_FALSE(hex_decode("+1"));
}

TEST(KeyId, IsTheFirstEightBytesOfTheKeysSha256) {
  PublicKey k = key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Sha256 digest = sha256(k);
  // The digest is longer than the id, so only its first eight bytes are compared.
  EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 8, key_id_of(k).begin()));
}

// The Ed25519 test vectors of RFC 8032, section 7.1.
TEST(VerifyEd25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKey pk = key(c.public_key);
    std::vector<uint8_t> msg = unhex(c.message);
    std::vector<uint8_t> sig = unhex(c.signature);
    EXPECT_EQ(verify_ed25519(pk, msg, sig), VerifyResult::kOk);
    // Any change to the message or the signature fails.
    std::vector<uint8_t> longer = msg;
    // Even a trailing zero byte counts, since the message length is part of what was signed.
    longer.push_back(0);
    EXPECT_EQ(verify_ed25519(pk, longer, sig), VerifyResult::kBadSignature);
    // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of S. Flipping one bit in each shows
    // that both halves are checked over their full width.
    for (size_t byte : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      std::vector<uint8_t> bad = sig;
      bad[byte] ^= 0x01;
      EXPECT_EQ(verify_ed25519(pk, msg, bad), VerifyResult::kBadSignature) << byte;
    }
    // A signature one byte short is answered with the ordinary failure result.
    EXPECT_EQ(verify_ed25519(pk, msg, std::span(sig).first(63)), VerifyResult::kBadSignature);
  }
}

// Little-endian addition of the group order L to S (the last 32 bytes of a signature).
std::vector<uint8_t> add_order_to_s(std::vector<uint8_t> sig) {
  // L is 2^252 plus a smaller term, stored lowest byte first, hence 0x10 in the last position.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                         0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                         0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For S below L the result
    // stays under 2^254, so nothing is lost when the last carry is dropped.
    unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(VerifyEd25519, RejectsNonCanonicalS) {
  testing::TestSigner signer(7);
  const std::vector<uint8_t> msg = {1, 2, 3};
  std::vector<uint8_t> sig = signer.sign(msg);
  // Without this check, the rejection below could come from a signature that was bad from the
  // start.
  ASSERT_EQ(verify_ed25519(signer.public_key(), msg, sig), VerifyResult::kOk);
  // [S+L]B = [S]B, so a lax verifier would accept this.
  EXPECT_EQ(verify_ed25519(signer.public_key(), msg, add_order_to_s(sig)),
            VerifyResult::kBadSignature);
}

TEST(VerifyEd25519, RejectsSmallOrderREvenWhenTheEquationHolds) {
  // With R the identity and S = k*a, [S]B = R + [k]A holds without the cofactor; only the
  // small-order test refuses it.
  std::array<uint8_t, 32> seed;
  // A fixed seed gives the same key pair on each run.
  seed.fill(9);
  PublicKey pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<uint8_t, 64> expanded;
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  // Ed25519 key clamping: clear the lowest three bits, clear bit 255 and set bit 254. The secret
  // scalar is this first half of the SHA-512 of the seed, and it must match the one behind pk or
  // the equation below fails.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The reduction reads 64 bytes. The zeros above the 32 scalar bytes leave the little-endian
  // value unchanged.
  std::array<uint8_t, 64> wide{};
  std::copy_n(expanded.begin(), 32, wide.begin());
  std::array<uint8_t, 32> a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  const std::vector<uint8_t> msg = {'h', 'i'};
  // The identity point has x = 0 and y = 1, which encodes as the little-endian number 1.
  std::array<uint8_t, 32> identity{};
  identity[0] = 1;
  // The challenge k hashes R, the public key and the message in exactly this order, then is
  // reduced modulo L.
  std::vector<uint8_t> hash_input(identity.begin(), identity.end());
  hash_input.insert(hash_input.end(), pk.begin(), pk.end());
  hash_input.insert(hash_input.end(), msg.begin(), msg.end());
  std::array<uint8_t, 64> h;
  crypto_hash_sha512(h.data(), hash_input.data(), hash_input.size());
  std::array<uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  std::array<uint8_t, 32> s;
  // Signing computes S = r + k*a. The identity corresponds to r = 0, so only the product remains.
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());

  // The equation holds: [S]B equals [k]A.
  std::array<uint8_t, 32> sb, ka;
  // The noclamp variants are required: clamping would alter s and k, and the two points would no
  // longer agree.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), pk.data()), 0);
  ASSERT_EQ(sb, ka);

  std::vector<uint8_t> sig(identity.begin(), identity.end());
  sig.insert(sig.end(), s.begin(), s.end());
  EXPECT_EQ(verify_ed25519(pk, msg, sig), VerifyResult::kBadSignature);
}

TEST(VerifyEd25519, ClassifiesPublicKeys) {
  testing::TestSigner signer(3);
  const std::vector<uint8_t> msg = {0x42};
  const std::vector<uint8_t> sig = signer.sign(msg);
  PublicKey identity{};
  identity[0] = 1;
  PublicKey identity_negative_zero = identity;  // x = 0 with the sign bit set
  identity_negative_zero[31] = 0x80;
  PublicKey y_two{};  // y = 2 has no x on the curve
  y_two[0] = 2;
  PublicKey y_at_prime{};  // y = p, a non-canonical encoding of 0
  // p is 2^255 - 19, so its little-endian bytes are 0xed, thirty times 0xff, then 0x7f.
  y_at_prime.fill(0xff);
  y_at_prime[0] = 0xed;
  y_at_prime[31] = 0x7f;
  // The results split on decoding: the identity is a well-formed point and fails as a signature,
  // while an encoding that yields no point makes the key unknown.
  struct Case {
    const char* name;
    PublicKey pk;
    VerifyResult want;
  } cases[] = {
      {"the signer's key", signer.public_key(), VerifyResult::kOk},
      {"another valid key", testing::TestSigner(4).public_key(), VerifyResult::kBadSignature},
      {"small-order key (identity)", identity, VerifyResult::kBadSignature},
      {"x = 0 with the sign bit", identity_negative_zero, VerifyResult::kUnknownKey},
      {"not a curve point", y_two, VerifyResult::kUnknownKey},
      {"y not below the prime", y_at_prime, VerifyResult::kUnknownKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_ed25519(c.pk, msg, sig), c.want);
  }
  // A key that does not decode is reported as such whatever the signature.
  EXPECT_EQ(verify_ed25519(y_two, msg, std::vector<uint8_t>(10)), VerifyResult::kUnknownKey);
}

}  // namespace
}  // namespace tervak::core
