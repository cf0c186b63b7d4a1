#include "core/crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tervak::core {

namespace {

// libsodium must be initialised once before use; sodium_init is thread-safe and idempotent, and
// fails only when the system cannot supply randomness, which verification does not need.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

constexpr char kHexDigits[] = "0123456789abcdef";

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

Sha256 sha256(std::span<const uint8_t> bytes) {
  Sha256 out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Sha512 sha512(std::span<const uint8_t> bytes) {
  ensure_sodium();
  Sha512 out;
  crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

Sha256 Sha256Hasher::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

Md5Hasher::Md5Hasher() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) std::abort();
}

Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5Hasher::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

Md5 Md5Hasher::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Md5 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

KeyId key_id_of(const PublicKey& public_key) {
  Sha256 digest = sha256(public_key);
  KeyId id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!hex_decode(text, out)) return std::nullopt;
  return out;
}

std::string hex_id(const KeyId& key_id) { return hex_encode(key_id); }

bool ed25519_point_decodes(const PublicKey& public_key) {
  // y is the little-endian value with the top bit cleared; the top bit is the sign of x. The
  // point exists when x^2 = (y^2 - 1) / (d y^2 + 1) has a root, which, since the denominator is
  // never zero, holds exactly when (y^2 - 1)(d y^2 + 1) is zero or a quadratic residue.
  static constexpr char kPrimeHex[] =
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  static constexpr char kDHex[] =
      "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
  std::array<uint8_t, 32> y_bytes = public_key;
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) std::abort();
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  if (e == nullptr || BN_hex2bn(&p, kPrimeHex) == 0 || BN_hex2bn(&d, kDHex) == 0 ||
      BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) {
    std::abort();
  }
  bool decodes = false;
  if (BN_cmp(y, p) < 0) {
    bool ok = BN_mod_sqr(y2, y, p, ctx.get()) == 1 && BN_copy(u, y2) != nullptr &&
              BN_sub_word(u, 1) == 1 && BN_nnmod(u, u, p, ctx.get()) == 1 &&
              BN_mod_mul(v, d, y2, p, ctx.get()) == 1 && BN_add_word(v, 1) == 1 &&
              BN_nnmod(v, v, p, ctx.get()) == 1 && BN_mod_mul(t, u, v, p, ctx.get()) == 1;
    if (!ok) std::abort();
    if (BN_is_zero(t)) {
      // x = 0 has no negative: its encoding with the sign bit set is invalid.
      decodes = !sign;
    } else {
      // Euler's criterion: t^((p-1)/2) is 1 for a residue.
      ok = BN_copy(e, p) != nullptr && BN_sub_word(e, 1) == 1 && BN_rshift1(e, e) == 1 &&
           BN_mod_exp(t, t, e, p, ctx.get()) == 1;
      if (!ok) std::abort();
      decodes = BN_is_one(t);
    }
  }
  BN_CTX_end(ctx.get());
  return decodes;
}

VerifyResult verify_ed25519(const PublicKey& public_key, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) {
  ensure_sodium();
  // libsodium's detached verification is the strict form: it rejects a non-canonical S, R or A
  // of small order and a non-canonical A, and compares the encoding of R' = [S]B - [k]A with R
  // in constant time, without the cofactor. A success therefore implies that A decodes, so the
  // (slower) decoding test only runs to classify a failure.
  if (signature.size() == crypto_sign_BYTES &&
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) == 0) {
    return VerifyResult::kOk;
  }
  return ed25519_point_decodes(public_key) ? VerifyResult::kBadSignature
                                           : VerifyResult::kUnknownKey;
}

}  // namespace tervak::core
