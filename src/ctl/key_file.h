// The operator's Ed25519 signing key and its file.
//
// File format (text, ASCII, exactly two lines):
//
//   tervak-ed25519-secret-v1
//   <the 32-byte Ed25519 seed as 64 hexadecimal digits, either case>
//
// each line ended by a newline (the final one may be missing). Nothing else is allowed: no
// comments, no blank lines, no white space around the digits. The public key is not stored: it
// is derived from the seed (RFC 8032), so the file cannot hold a seed and a public key that
// disagree. The matching NAME.pub holds those 32 public-key bytes raw, the form the agent's
// trust directory takes.
//
// A key file must be a regular file that neither group nor others may access in any way (no
// bit of 0077 set); anything else is refused before a byte of it is read. Buffers that held
// secret material are overwritten before they are released, and no message ever quotes it.
//
// SecretKey is move-only; a const SecretKey may sign from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "platform/fs.h"

namespace tervak::ctl {

inline constexpr std::string_view kKeyFileHeader = "tervak-ed25519-secret-v1";
// Larger than any valid key file, small enough that a wrong path cannot fill memory.
inline constexpr size_t kKeyFileCap = 1024;

class SecretKey {
 public:
  // A fresh key from the operating system's random source.
  static SecretKey generate();
  static SecretKey from_seed(std::span<const uint8_t, 32> seed);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  const core::PublicKey& public_key() const { return public_key_; }
  core::KeyId key_id() const { return core::key_id_of(public_key_); }

  // A 64-byte Ed25519 signature over exactly `message`.
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;

  // The key file's text. The caller writes it to a 0600 file and wipes the string when done
  // (wipe_string).
  std::string file_text() const;

 private:
  SecretKey() = default;
  void wipe();

  core::PublicKey public_key_{};
  std::array<uint8_t, 64> secret_{};  // seed followed by the public key, as libsodium keeps it
};

// Parses a key file's text. Errors name the problem, never the content: "not a tervak key file
// (the first line must be tervak-ed25519-secret-v1)", "the seed line must be 64 hexadecimal
// digits", "unexpected text after the seed line".
Result<SecretKey> parse_key_file(std::string_view text);

// Opens, checks and parses the key file at `path`. Errors: "open {path}" (with the OS cause),
// "{path} is not a regular file", "{path} has mode 0{mode:o}; a private key must not be
// accessible to group or others (chmod 600 {path})", "{path} is over {cap} bytes", and the
// parse errors under the context "read key {path}".
Result<SecretKey> read_key_file(const std::string& path, platform::Fs& fs = platform::real_fs());

// Overwrites the string's bytes before it is released.
void wipe_string(std::string& s);

}  // namespace tervak::ctl
