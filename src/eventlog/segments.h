// Reading the log's segment files: listing the sealed archives beside the active segment, and
// finding a segment's last complete record without reading more than its tail. Shared by
// opening (the writer's position at start-up) and by rotation, retention and verification.
//
// All file-system calls go through the given `Fs`. The functions keep no state; they are safe
// to call from any thread, on files no other process is appending to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "eventlog/log_format.h"
#include "platform/fs.h"

namespace tervak::eventlog {

struct Archive {
  uint64_t number = 0;  // its end boundary: the seq of the first record not in it
  std::string path;
  bool operator==(const Archive&) const = default;
};

// The archives of `log_path`, ascending by number (entries with equal numbers keep the order
// the directory gave). Only regular files named "<log name>.<digits>" whose digits fit 64 bits
// qualify; directories, symbolic links and special files are skipped, as are entries whose
// status cannot be read. A missing directory gives an empty list; other directory failures carry
// "read dir {}".
Result<std::vector<Archive>> archives(std::string_view log_path,
                                      platform::Fs& fs = platform::real_fs());

// The last complete record of the segment at `path`, or none when the file is missing, empty,
// or holds no complete non-blank line. Reads at most the last kReadCap bytes.
//
// A tail that does not end in a line feed is an append a crash cut short, never acknowledged:
// it is ignored, and with `repair` the file is also truncated to its last line feed, flushed,
// and a note printed to standard error. Without `repair` the file is left untouched.
// Errors: "open {}", "event log tail record exceeds {} bytes or is corrupt", and a line that
// does not parse under "event log tail is corrupt (possible tampering)".
Result<std::optional<Record>> read_last_record(const std::string& path, bool repair,
                                               platform::Fs& fs = platform::real_fs());

// The note printed (with a line feed) when a torn tail is cut off.
inline constexpr std::string_view kTornTailNote =
    "tervak-log: dropped a torn trailing record (un-acked append after a crash); resuming from "
    "the last complete record";

}  // namespace tervak::eventlog
