// The pieces `eval` and `run` share around judging an operation somebody asked about (the judging
// itself is judge/judge.h): reading a hash given as text (cli/values.h, shared with tervak-ctl)
// and the verdict line. Pure; safe from any thread on distinct values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/values.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/policy.h"
#include "records/event.h"
#include "records/report_batch.h"

namespace tervak::agent {

// A hash given on the command line or in a spool line.
using cli::decode_hash;

// The agent version written into report batches.
inline constexpr char kReportAgentVersion[] = "0.0.2";
// The diagnostic log target of the subcommands.
inline constexpr char kEnforcerLogTarget[] = "tervak_enforcer";

// "{Surface} {path} -> {Decision} (enforced={blocked}, reason={Reason}, rule={id or -})", no
// line feed.
std::string verdict_line(core::Surface surface, std::string_view path,
                         const core::Verdict& verdict);

}  // namespace tervak::agent
