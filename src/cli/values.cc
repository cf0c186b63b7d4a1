/*
 * Turns text into a surface or a 32-byte hash, reporting bad input as an error of kind
 * kInvalidInput that says what was wrong.
 */
#include "cli/values.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/ascii.h"

namespace tervak::cli {

Result<core::Surface> parse_surface(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = core::ascii_lower(c);
  if (lowered == "exec") return core::Surface::kExec;
  if (lowered == "write") return core::Surface::kWrite;
  return fail(ErrorKind::kInvalidInput, "unknown surface '{}' (expected exec|write)", lowered);
}

Result<core::Sha256> decode_hash(std::string_view text) {
  auto decode_error = [](std::string cause) {
    return fail(Error(std::move(cause), ErrorKind::kInvalidInput).context("hash must be hex"));
  };
  // Characters are checked before length, so "abz" reports 'z' at position 2 and not an odd number
  // of digits.
  for (size_t i = 0; i < text.size(); ++i) {
    if (core::hex_digit_value(text[i]) < 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Only printable ASCII is quoted as it is; a newline reads "invalid byte 0x0a".
      return decode_error(c >= 0x20 && c < 0x7F
                              ? fmt::format("invalid character '{}' at position {}", text[i], i)
                              : fmt::format("invalid byte 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return decode_error("odd number of digits");
  core::Sha256 out{};
  // Empty text passes both earlier checks and is refused here by its length.
  if (text.size() != 2 * out.size() || !core::hex_decode(text, out)) {
    return fail(ErrorKind::kInvalidInput, "hash must be 32 bytes (64 hex chars)");
  }
  return out;
}

}  // namespace tervak::cli
