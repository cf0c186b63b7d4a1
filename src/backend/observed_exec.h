// One observed program start and its replay-file line form (JSON Lines): either an object
//   {"pid": 4242, "image_path": "/usr/bin/true", "ppid": 1, "ts": 1760000000, "created": 0}
// with "pid" and "image_path" required, the others optional, keys in any order, unknown keys
// ignored, a known key given twice or as null refused; or an array of two to five elements in
// the order pid, image_path, ppid, ts, created, missing trailing elements taking their defaults.
// pid and ppid are unsigned 32-bit, ts and created signed 64-bit integers; nothing but white
// space may follow the value.
//
// Pure: no I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tervak::backend {

struct ObservedExec {
  uint32_t pid = 0;
  std::string image_path;
  uint32_t ppid = 0;    // 0 when not given
  int64_t ts = 0;       // Unix seconds; 0 (also when not given) stands for the current time
  int64_t created = 0;  // accepted and carried, not used by the pipeline
  bool operator==(const ObservedExec&) const = default;
};

// Containers nested deeper than this inside an ignored member are refused, which bounds the
// reader's recursion whatever a line holds.
inline constexpr int kReplayMaxDepth = 128;

// Parses one line (without its line feed; the caller has checked it is UTF-8). Leading and
// trailing white space is removed first; a line that is then empty yields nothing. A line that
// is not one observation in either form fails with the reader's description of the fault.
Result<std::optional<ObservedExec>> parse_replay_line(std::string_view line);

// `text` without the white space (in the Unicode sense) at either end. Requires valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tervak::backend
