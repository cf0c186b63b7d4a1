// Reading an agent's event log as `events` shows it: the data directory opened
// without following links, the store's high-water count read without a lock, and the chain
// verified record by record. A record reaches a caller only once its hash, its link and its seq
// have checked out, so nothing unverified is ever shown or looked up.
//
// Stateless; every system call goes through the given Fs, so it runs beside a working agent.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "eventlog/verify.h"
#include "platform/fs.h"

namespace tervak::ctl {

struct VerifiedLog {
  eventlog::ChainReport report;
  uint64_t log_hwm = 0;  // the store's count of records known to have been appended
};

// Verifies the log of the data directory `data`, handing each verified record to `on_record`
// in chain order. Errors: those of open_agent_dir ("data directory ...") and of the store's
// read-only open; "event log <path> does not verify; nothing after the break is shown" over
// the verifier's error (after the records before the break were seen); "event log verified N
// records but high-water count is H: truncated" when the log is shorter than the store knows.
Result<VerifiedLog> read_verified_log(platform::Fs& fs, const std::string& data,
                                      const eventlog::RecordVisitor& on_record);

}  // namespace tervak::ctl
