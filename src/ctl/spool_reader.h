// Reading a report spool the way a forwarder would, but never changing it: every report file
// ("report-....json", the names the agent's connector gives) is opened relative to the spool
// directory's descriptor without following links or blocking, read with a bound, checked as
// UTF-8 and parsed with the records' own reader. A file that fails any of this is skipped with a
// warning naming it; the rest are still read.
//
// Stateless; every system call goes through the given Fs.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"
#include "records/report_batch.h"

namespace tervak::ctl {

// The largest report file read. A batch of the agent's full learn-candidate table with long
// paths stays well below it; anything larger is not the agent's.
inline constexpr size_t kBatchCapBytes = 64 * 1024 * 1024;

struct SpoolBatch {
  std::string path;  // spool directory joined with the file name
  records::ReportBatch batch;
};

// Whether a directory entry is a report file: "report-" ... ".json". Temporary files of the
// connector begin with a full stop and never match.
bool is_report_name(std::string_view name);

// Every report file of `spool`, in file-name order. Each skipped file produces one line
// "warning: skipping {path}: {reason}" on `warn`. Errors: the spool directory itself (see
// open_agent_dir), and "read {spool}" when it cannot be listed.
Result<std::vector<SpoolBatch>> read_spool(platform::Fs& fs, const std::string& spool,
                                           std::ostream& warn, size_t cap = kBatchCapBytes);

}  // namespace tervak::ctl
