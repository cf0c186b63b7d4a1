// PersistState: the content of the state file `replay.json`, and its JSON form.
//
// Reading is strict where ambiguity could lower a floor and lenient where it cannot: members in
// any order, unknown members ignored, but a member given twice (at the top level or inside one
// of the maps) is corruption, and nothing but white space may follow the value. The form of a
// six-element array (values in member order) is read too.
//
// Writing is byte-exact: two-space pretty form, members in declaration order, `signers` and
// `unattributed` left out when empty, map keys sorted byte-wise, no trailing newline.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tervak::state {

// std::less<> on std::string orders by unsigned byte value (char_traits<char>::compare).
using FloorMap = std::map<std::string, uint64_t, std::less<>>;

struct PersistState {
  // Per-kind summary of the current floor ("policy", "package"); informational from format 2.
  FloorMap versions;
  // Rollback floor per "<kind>:<64 hex digits of the signer's public key>".
  FloorMap signers;
  // Per-kind floors inherited from a format below 2, not yet bound to a signer.
  FloorMap unattributed;
  uint8_t format = 0;
  // The latest wall-clock time ever observed, Unix seconds.
  int64_t time_floor = 0;
  // The largest number of event-log records known to have existed.
  uint64_t log_hwm = 0;

  bool operator==(const PersistState&) const = default;
};

// Parses the text of a state file. The error (kind kInvalidData) is the parser's message, as
// "duplicate field `format`".
Result<PersistState> parse_persist_state(std::string_view text);

// The exact bytes written to the state file.
std::string to_json(const PersistState& state);

}  // namespace tervak::state
