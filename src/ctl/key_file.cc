/*
 * Makes, stores and loads an Ed25519 signing key through libsodium. A key starts from random bytes
 * or from the seed in a key file, and both ways end in from_seed, which derives the public half.
 * file_text writes out just the seed, and parse_key_file turns that text back into the same key.
 */
#include "ctl/key_file.h"

#include <sodium.h>

#include <cstdlib>
#include <utility>

#include "ctl/input_file.h"

namespace tervak::ctl {

namespace {

void ensure_sodium() {
  // Idempotent and thread-safe; fails only when the system offers no random source.
  if (sodium_init() < 0) std::abort();
}

// The text of a line without its newline, and the rest after it.
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  SecretKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : public_key_(other.public_key_), secret_(other.secret_) {
  // The source keeps its public key but its secret is now zeros, so a moved-from key must not
  // sign.
  other.wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe the only copy of its secret.
  if (this != &other) {
    public_key_ = other.public_key_;
    secret_ = other.secret_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() { sodium_memzero(secret_.data(), secret_.size()); }

std::vector<uint8_t> SecretKey::sign(std::span<const uint8_t> message) const {
  std::vector<uint8_t> signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

std::string SecretKey::file_text() const {
  std::string text;
  // Header, newline, 64 digits, newline. With the full size reserved, no append reallocates and
  // frees a buffer that still holds seed digits.
  text.reserve(kKeyFileHeader.size() + 1 + 64 + 1);
  text += kKeyFileHeader;
  text += '\n';
  std::string hex = core::hex_encode(std::span(secret_).first(32));
  text += hex;
  wipe_string(hex);
  text += '\n';
  return text;
}

Result<SecretKey> parse_key_file(std::string_view text) {
  const auto [header, after_header] = split_line(text);
  if (header != kKeyFileHeader) {
    return fail(ErrorKind::kInvalidData, "not a tervak key file (the first line must be {})",
                kKeyFileHeader);
  }
  const auto [seed_line, rest] = split_line(after_header);
  // split_line drops one newline, so rest is empty whether or not the seed line ends with one. A
  // second newline would be left in rest and is refused.
  if (!rest.empty()) return fail(ErrorKind::kInvalidData, "unexpected text after the seed line");
  // The length is tested before decoding because the span below takes exactly 32 bytes from the
  // result.
  auto seed = seed_line.size() == 64 ? core::hex_decode(seed_line) : std::nullopt;
  if (!seed) {
    return fail(ErrorKind::kInvalidData, "the seed line must be 64 hexadecimal digits");
  }
  SecretKey key = SecretKey::from_seed(std::span<const uint8_t, 32>(seed->data(), 32));
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Result<SecretKey> read_key_file(const std::string& path, platform::Fs& fs) {
  TERVAK_ASSIGN_OR_RETURN(auto file, open_input(fs, path));
  // The mode is read from the open descriptor, not the path, so the file checked is the file read.
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), fmt::format("stat {}", path));
  if ((st.st_mode & 0077) != 0) {
    return fail(ErrorKind::kPermissionDenied,
                "{} has mode 0{:o}; a private key must not be accessible to group or others "
                "(chmod 600 {})",
                path, st.st_mode & 07777, path);
  }
  // One byte more than the cap: a file of 1024 bytes leaves got at 1024 and goes on to the parser,
  // while a longer one fills all 1025 and is refused.
  std::string text(kKeyFileCap + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = fs.read(file.get(), std::as_writable_bytes(std::span(text)).subspan(got));
    if (!n) {
      wipe_string(text);
      return fail(std::move(n.error()).context(fmt::format("read {}", path)));
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got > kKeyFileCap) {
    wipe_string(text);
    return fail(ErrorKind::kInvalidData, "{} is over {} bytes", path, kKeyFileCap);
  }
  auto key = parse_key_file(std::string_view(text).substr(0, got));
  wipe_string(text);
  if (!key) return fail(std::move(key.error()).context(fmt::format("read key {}", path)));
  return key;
}

void wipe_string(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace tervak::ctl
