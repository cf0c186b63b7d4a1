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

// The event of a verdict on a requested operation: time stamp `ts`, the subject as given, the
// verdict's decision, reason, rule and mode, `enforced` false, no image evidence.
records::EnforcementEvent requested_event(int64_t ts, core::Surface surface,
                                          records::SubjectRef subject, const core::Verdict& verdict,
                                          uint64_t policy_version);

// Learn candidates keyed by (path, sha256_hex, publisher), an absent value keyed as empty text.
// The first sighting of a key creates its record; later ones add to `count` (saturating) and
// move `last_seen`, leaving the rest as first recorded.
class CandidateTable {
 public:
  void observe(const records::EnforcementEvent& event);
  size_t size() const { return table_.size(); }
  // The records, in no particular order; the table is left empty.
  std::vector<records::CandidateObservation> take();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, records::CandidateObservation> table_;
};

}  // namespace tervak::agent
