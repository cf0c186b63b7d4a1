// Values both programs read from text an operator or a requester wrote: the surface of an
// operation and a SHA-256 in hexadecimal (on the command line, and in the agent's request
// spool). Pure functions, safe on any input.
#pragma once

#include <string_view>

#include "core/crypto.h"
#include "core/error.h"
#include "core/policy.h"

namespace tervak::cli {

// The surface named, ASCII case-insensitively: "exec" or "write". `Both` cannot be named.
// Fails (kInvalidInput) with "unknown surface '<lowercased>' (expected exec|write)".
Result<core::Surface> parse_surface(std::string_view text);

// A SHA-256 given as hexadecimal text of either case. Errors (kInvalidInput): the context "hash
// must be hex" over the decoder's message (odd length, a non-hex character), or "hash must be
// 32 bytes (64 hex chars)".
Result<core::Sha256> decode_hash(std::string_view text);

}  // namespace tervak::cli
