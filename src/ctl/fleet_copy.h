// One host's copy of its event log as a collector keeps it: a file of the host's chained record
// lines, byte for byte as the agent wrote them, in the order they arrived. Delivery is at least
// once and may lose lines, so a copy may hold a line twice, may lack records, and may receive a
// lost range later (a refill sent from the host's own log), after records that follow it.
//
// The copy is verified by the log's own rules (eventlog::ChainCursor), taking up the chain at the
// first record shipped, whose predecessor the collector never saw (From::kFirstRecord). What a
// copy may be and still be trusted:
//   - a line whose seq was already received is dropped when it is the same bytes, and makes the
//     copy refused (tampered) when it is not;
//   - a forward jump in seq is a gap: the chain takes up again at the record after it, whose
//     link to the missing records cannot be checked until they arrive;
//   - a line below the highest seq received, not received before, is a refill of a gap: it must
//     link to the record before it and the record after it wherever those were received, so
//     a line moved elsewhere in the chain than its seq and its hash say is refused.
// Everything else the verifier refuses (an altered event, a broken link, a record out of its
// place within a run, bad UTF-8, an over-long line) refuses the copy. A last line without a line
// feed is one still being written: it is left out, not refused.
//
// The copy is opened once, relative to the vetted directory, without following a link and
// without blocking, and read through that descriptor. Memory grows with the number of distinct
// records (a fixed few dozen bytes each), not with their size. Not thread-safe; pure otherwise
// (every system call through the given Fs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/verify.h"
#include "platform/fs.h"

namespace tervak::ctl {

// Records never received: seqs `from` to `to`, both included.
struct SeqGap {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const SeqGap&) const = default;
};

struct HostCopy {
  std::string host;  // the copy's file name
  // Why the copy is not to be trusted (tampered, reordered, unreadable); when set, nothing else
  // here may be used and nothing it held counts anywhere.
  std::optional<std::string> refused;
  uint64_t records = 0;     // distinct records received and verified
  uint64_t duplicates = 0;  // lines dropped as the same bytes as a record already received
  uint64_t refilled = 0;    // records received after later ones, filling a gap
  std::optional<uint64_t> first_seq, last_seq;
  std::vector<SeqGap> gaps;  // between first_seq and last_seq, in order
  // The time of the record with the highest seq (a verdict's ts, a checkpoint's pruned_at).
  std::optional<int64_t> last_time;
  bool torn = false;  // the last line had no line feed yet
};

// Reads and verifies the copy `name` in the directory open at `dir`. `on_record` sees every
// record once, in the order received, once it has verified; a copy refused afterwards has still
// shown the records before the fault, which the caller must then discard.
HostCopy read_host_copy(platform::Fs& fs, platform::DirRef dir, const std::string& name,
                        const eventlog::RecordRefVisitor* on_record = nullptr);

}  // namespace tervak::ctl
