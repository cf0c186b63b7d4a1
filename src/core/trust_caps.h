// The JSON form of an anchor's capabilities (a trust directory's capability file):
//   {"kinds": ["policy", "update"] or null, "max_mode": "observe" | "audit" | "enforce" or null}
// with both members optional (missing or null means unrestricted), or the array form
// [kinds, max_mode] with exactly those two values. Any other member, a repeated member, an
// unknown capability or mode name, or any other shape is an error.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/trust.h"

namespace tervak::core {

// Parses the whole text (trailing white space allowed, nothing else). The caller bounds the
// input's size; parsing stops at the first unexpected event, so nesting cannot run away.
Result<AnchorCaps> parse_anchor_caps(std::string_view json);

}  // namespace tervak::core
