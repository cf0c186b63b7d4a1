// Decoding of a policy payload: the CBOR map of a PolicyDoc, read strictly (unknown, repeated
// and missing fields, wrong types, out-of-range integers and unknown variants are errors).
// Only the shape is checked here; the schema number, the structural limits (`validate`) and the
// signature are the envelope verifier's business.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/policy.h"

namespace tervak::core {

// The error's message is the reader's description of the problem and its location, as
// "invalid value: integer 2147483648, expected i32 at rules[0].priority". Reads nothing after
// the top-level map. Memory use is proportional to the payload's length.
Result<PolicyDoc> decode_policy(std::span<const uint8_t> payload);

}  // namespace tervak::core
