// The one reader of an agent's event log in this tool (events, explain, learn and allow read
// through it): the data directory opened without following links, the store's high-water count
// read without a lock when asked for, and the chain verified record by record. A record reaches
// a caller only once its hash, its link and its seq have checked out, so nothing unverified is
// ever shown or looked up.
//
// Stateless; every system call goes through the given Fs, so it runs beside a working agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "eventlog/verify.h"
#include "platform/fs.h"

namespace tervak::ctl {

// Whether the log's length is held against the store's high-water count (`log_hwm`), which the
// agent raises only once records are durable. That count exposes a log cut short at its end,
// which the chain alone cannot show; checking it opens the store read-only.
enum class HighWater { kChecked, kUnchecked };

struct LogReading {
  HighWater high_water = HighWater::kChecked;
  // What became of the records read before a break, said after "event log <path> does not
  // verify" ("nothing written"); empty: nothing is added.
  std::string_view at_break{};
  // The last seq the caller needs: once the record carrying it has verified, a break further on
  // ends the read without an error (and the log's length goes unchecked). None: every break is
  // an error.
  std::optional<uint64_t> needed_through{};
};

struct VerifiedLog {
  eventlog::ChainReport report;  // empty when `broken_after_needed`
  uint64_t log_hwm = 0;          // the store's count of records known appended; 0 when unchecked
  bool broken_after_needed = false;  // a break after `needed_through` ended the read
};

// Verifies the log of the data directory `data`, handing each verified record to `on_record`
// in chain order. Errors: those of open_agent_dir ("data directory ...") and, when checked, of
// the store's read-only open; "event log <path> does not verify[; <at_break>]" over the
// verifier's error (after the records before the break were seen); when checked, "event log
// verified N records but high-water count is H: truncated" (kInvalidData) for a log shorter
// than the store knows.
Result<VerifiedLog> read_verified_log(platform::Fs& fs, const std::string& data,
                                      const LogReading& how,
                                      const eventlog::RecordVisitor& on_record);

}  // namespace tervak::ctl
