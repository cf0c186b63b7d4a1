// The request spool `<inbox>/requests.jsonl`: requests queued by another component, judged one
// line at a time, each verdict appended to the event log, all of them handed to the report spool
// as one batch, and the spool then renamed "requests.jsonl.done-<nanos>" so it is never read
// again. A run that fails before the rename leaves the spool in place: the next run judges the
// same requests again (the rename is the only marker of completion).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "agent/cli.h"
#include "agent/ctx.h"
#include "core/error.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::agent {

// The size bound of the spool file.
inline constexpr size_t kMaxRequestSpoolBytes = 16777216;

// <inbox>/requests.jsonl
std::string request_spool_path(const std::string& inbox);

struct SpoolSeam {
  platform::Fs& fs = platform::real_fs();
  platform::Clock& clock = platform::real_clock();
};

// Everything `run` does after the posture is printed: the "no request spool" line when the
// spool's status cannot be read, otherwise the judging, recording, reporting, summary line and
// rename. Writes user-facing text to `out`. Fails (leaving the spool unrenamed) when no policy is
// in force, the spool is unreadable, over the cap or not UTF-8 (nothing appended then), the log
// cannot be opened or appended to, `log_hwm` cannot be persisted, or the report fails.
Result<void> process_request_spool(Ctx& ctx, const Common& common, std::ostream& out,
                                   const SpoolSeam& seam = {});

}  // namespace tervak::agent
