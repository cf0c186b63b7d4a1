// Retention's reading side: how old an archive is. Pruning itself is EventLog::apply_retention,
// run after a rotating append (retention.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tervak::eventlog {

// The `ts` member of an event, read tolerantly: a JSON object whose `ts`, when present, is a
// signed 64-bit integer; every other member is ignored. None when the event has no `ts` or is not
// such an object.
std::optional<int64_t> event_ts(std::string_view event);

// The newest timestamp of the archive at `path`: its last record's `ts`, or when that record has
// none (a checkpoint record), the largest `ts` of any record in the file, the smallest 64-bit
// value when no record has one. None when the tail cannot be read or holds no record, and when a
// full scan meets an unreadable file or a line that is not a record.
std::optional<int64_t> newest_ts(const std::string& path, platform::Fs& fs = platform::real_fs());

}  // namespace tervak::eventlog
