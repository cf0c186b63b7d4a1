// The pieces `eval` and `run` share when they judge an operation somebody asked about: reading a
// hash given as text, the verdict line, the event that records a verdict, and the learn
// candidates of a dry run. Pure; safe from any thread on distinct values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/engine.h"
#include "core/error.h"
#include "core/policy.h"
#include "records/event.h"
#include "records/report_batch.h"

namespace tervak::agent {

// The agent version written into report batches.
inline constexpr char kReportAgentVersion[] = "0.0.2";
// The diagnostic log target of the subcommands.
inline constexpr char kEnforcerLogTarget[] = "tervak_enforcer";

// A SHA-256 given as hexadecimal text of either case. Errors: the context "hash must be hex" over
// the decoder's message (odd length, a non-hex character), or "hash must be 32 bytes (64 hex
// chars)".
Result<core::Sha256> decode_hash(std::string_view text);

// "{Surface} {path} -> {Decision} (enforced={blocked}, reason={Reason}, rule={id or -})", no
// line feed.
std::string verdict_line(core::Surface surface, std::string_view path,
                         const core::Verdict& verdict);

}  // namespace tervak::agent
