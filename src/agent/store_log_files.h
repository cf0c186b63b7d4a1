// What the state store needs to know about the event log's files in the data directory: their
// names and the listing of sealed archives.
//
// The event log owns these names and rules; this is a local copy until the store can use the
// log's own header (kept byte-for-byte in step with it: active segment "events.log", archives
// "events.log.<decimal>", base file "events.base.json").
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::agent {

inline constexpr char kEventLogName[] = "events.log";
inline constexpr char kEventLogBaseName[] = "events.base.json";

// Paths of the sealed archives of `<data>/events.log`, ascending by number: regular files (not
// links, FIFOs or directories) named "events.log." and a non-empty run of ASCII digits that fits
// 64 bits. A missing directory has none; another listing failure has context "read dir {}".
Result<std::vector<std::string>> list_log_archives(platform::Fs& fs, const std::string& data);

}  // namespace tervak::agent
