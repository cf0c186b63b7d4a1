// The verifier of the hash-chained event log: it reads every retained segment as one chain and
// proves that each record is exactly what the writer appended (seq in order, `prev` equal to the
// previous record's hash, `hash` equal to the recomputed hash), and that a base checkpoint that
// stands in for pruned archives is one the chain itself recorded.
//
// Verification only reads; nothing is repaired. Memory is bounded by one line (at most
// kReadCap + 1 bytes held) plus a fixed read buffer, whatever the log's size. Every failure
// names the file and the line or seq at fault.
//
// Files are opened without following links and without blocking, and must be regular files.
// All calls go through the given `Fs`; the functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "eventlog/log_format.h"
#include "platform/fs.h"

namespace tervak::eventlog {

// A chain position: the seq the next record must carry and the hash it must link to.
struct ChainPosition {
  uint64_t seq = 0;
  Hash prev = kZeroHash;
  bool operator==(const ChainPosition&) const = default;
};

// A segment lost from the middle of the chain: the segment at `path` starts at `found` although
// the chain needed `expected` next.
struct MissingRecords {
  std::string path;
  uint64_t expected = 0;
  uint64_t found = 0;
  std::string message() const;
  Error error() const { return Error(message(), ErrorKind::kInvalidData); }
};

// One file of the chain. Only the active segment may end in a partially written record.
struct SegmentInfo {
  std::string path;
  bool active = false;
  bool operator==(const SegmentInfo&) const = default;
};

struct SegmentResult {
  ChainPosition position;  // after the segment's last record
  uint64_t records = 0;
  bool torn = false;      // the active segment ended in a partial record
  bool attested = false;  // a checkpoint record in it equals the base
  bool missing = false;   // the file did not exist (position unchanged, no records)
};

// The base checkpoint of `log_path` (its base_path), or none when there is no base file. Errors:
// "stat {}", "{} is not a checkpoint file (tampered)" (not a regular file, a symbolic link, or
// over kBaseFileCap bytes), "{} is corrupt (tampered)" (context of a parse failure), and
// "checkpoint head" (context of a `head` that is not 32 bytes of hex).
Result<std::optional<Checkpoint>> load_base(std::string_view log_path,
                                            platform::Fs& fs = platform::real_fs());

// Where the chain resumes after `base`: its seq and decoded head ("checkpoint head" on failure).
Result<ChainPosition> start(const Checkpoint& base);
// start() of the base, or seq 0 with an all-zero hash without one.
Result<ChainPosition> chain_start(const std::optional<Checkpoint>& base);

// The segments to read after a base at `after_seq`: the archives numbered above it in ascending
// order, then the active segment when it is a regular file. Errors: those of `archives`, and
// "stat {}" for a segment whose status cannot be read.
Result<std::vector<SegmentInfo>> list_segments(std::string_view log_path, uint64_t after_seq,
                                               platform::Fs& fs = platform::real_fs());

// Verifies one segment from `start`. A missing file yields `start` and no records. With
// `allow_torn`, a last line without a line feed ends the segment as torn instead of failing.
// When `base` is given, a checkpoint record equal to it marks the segment as attesting it.
// A first record past `start.seq` fails with MissingRecords' message.
Result<SegmentResult> verify_segment(const std::string& path, const ChainPosition& start,
                                     bool allow_torn, const std::optional<Checkpoint>& base,
                                     platform::Fs& fs = platform::real_fs());

// Whether the walk accounts for `base`: it must be attested by a verified record.
Result<void> check_base(const std::optional<Checkpoint>& base, uint64_t records_verified,
                        bool attested);

struct ChainReport {
  std::optional<Checkpoint> base;
  uint64_t records = 0;   // records verified in the retained segments
  uint64_t next_seq = 0;  // the chain length: records ever appended, pruned ones included
};

// The whole walk: base, segments in order, attestation of the base. The first fault fails it.
//
// The log may be read while its writer rotates or prunes. A walk that meets a segment that
// vanished or was replaced, a segment starting past the seq it needed, or a base whose record it
// did not find, is repeated (a bounded number of times) when the base, the archives or the
// active file changed since the walk began; damage found on an unchanged listing is reported at
// once.
//
// `on_record`, when given, sees every record once it has verified, in chain order, each seq at
// most once even when the walk is repeated. A fault found later (a break further on, a base the
// chain does not attest) still fails the walk after the records before it were seen.
using RecordVisitor = std::function<void(const Record&)>;
Result<ChainReport> verify_chain(std::string_view log_path, platform::Fs& fs = platform::real_fs(),
                                 const RecordVisitor& on_record = {});

}  // namespace tervak::eventlog
