// One line of the request spool: what another component asks the agent to judge. The line is
// untrusted text; parsing is pure and bounded (no tree is built for values the request does not
// use, so nesting depth costs no memory beyond the parser's own state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tervak::agent {

// The longest trimmed spool line that is parsed at all.
inline constexpr size_t kMaxSpoolLineBytes = 65536;

struct RequestLine {
  std::string surface;                    // still to be parsed with parse_surface
  std::string path;                       // judged as given
  std::optional<std::string> sha256_hex;  // as given; null or left off means absent
  std::optional<std::string> publisher;   // asserted by the requester, never verified
  bool operator==(const RequestLine&) const = default;
};

// Parses one JSON text: an object with the keys "surface" and "path" (strings, required),
// "sha256_hex" and "publisher" (string or null, optional), other keys ignored; or an array of
// the same values in that order, of two to four elements. Only white space may follow.
// Errors: the JSON parser's message; "duplicate field `{}`"; "missing field `{}`"; "invalid
// type: {}, expected {}"; "invalid length {}, expected 2 to 4 elements".
Result<RequestLine> parse_request_line(std::string_view text);

}  // namespace tervak::agent
