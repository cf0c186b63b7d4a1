// Decoding of an update-descriptor payload: the CBOR map of a PackageDoc with its nested
// Platform map, read strictly (unknown, repeated and missing fields, wrong types, out-of-range
// integers and a digest of any length but 32 are errors). The schema number and the signature
// are the envelope verifier's business.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/package.h"

namespace tervak::core {

// The error's message is the reader's description of the problem and its location, as
// "missing field `arch` at platform". Reads nothing after the top-level map.
Result<PackageDoc> decode_package(std::span<const uint8_t> payload);

}  // namespace tervak::core
