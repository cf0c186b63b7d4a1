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

// Where the verification of a segment takes up the chain.
enum class From : uint8_t {
  // The first record carries `start.seq` and links to `start.prev`; a first record past
  // `start.seq` fails with MissingRecords' message.
  kPosition,
  // The records below `start.seq` were verified already (by an earlier walk of the same log,
  // through the file that held them then): they are skipped, and verification takes up at
  // `start.seq` as kPosition does. Only records before the segment's first verified one are
  // skipped; a record below the seq expected after that is a gap as ever.
  kResume,
  // The record before the first is unknown (a copy of the log that starts mid-chain): the first
  // record's seq and `prev` are taken as the start, and everything after it is held to them.
  // `start` is not read.
  kFirstRecord,
};

// A verified record as the verifier holds it: views into the line, valid during the call only.
struct RecordRef {
  uint64_t seq = 0;
  std::string_view prev, hash, event;
  Hash computed{};  // the hash recomputed from prev, seq and event (equal to `hash` decoded)
};
using RecordRefVisitor = std::function<void(const RecordRef&)>;

// The verifier's rules applied to one line after another, whatever they are read from: the
// segments of a log (verify_segment, verify_chain) or lines gathered from a copy of it. Every
// message names `path` and the line number the caller gives, as verify_segment's do.
//
// Not thread-safe; one cursor per walk of one file.
class ChainCursor {
 public:
  ChainCursor(std::string path, const ChainPosition& start, From from,
              const std::optional<Checkpoint>& base, const RecordRefVisitor* on_record = nullptr);

  // One line, its line feed excluded, numbered `n` in its file. Blank lines are skipped. Sets
  // `*missing_records` (when given) for a first record past the seq needed.
  Result<void> line(std::string_view raw, uint64_t n, bool* missing_records = nullptr);

  // After the last record verified (`start` until one is; kFirstRecord: seq 0 until one is).
  const ChainPosition& position() const { return pos_; }
  uint64_t records() const { return records_; }
  bool attested() const { return attested_; }
  const std::string& path() const { return path_; }
  // Every checkpoint a verified record carries is appended to `seen` (none when null).
  void collect_checkpoints(std::vector<Checkpoint>* seen) { seen_ = seen; }

 private:
  std::string path_;
  ChainPosition pos_;
  From from_;
  const std::optional<Checkpoint>& base_;
  const RecordRefVisitor* on_record_;
  std::vector<Checkpoint>* seen_ = nullptr;
  uint64_t records_ = 0;
  bool attested_ = false;
  Record storage_;  // holds a line that only the general parser reads
};

// Verifies one segment from `start`. A missing file yields `start` and no records. With
// `allow_torn`, a last line without a line feed ends the segment as torn instead of failing.
// When `base` is given, a checkpoint record equal to it marks the segment as attesting it.
// A first record past `start.seq` fails with MissingRecords' message.
Result<SegmentResult> verify_segment(const std::string& path, const ChainPosition& start,
                                     bool allow_torn, const std::optional<Checkpoint>& base,
                                     platform::Fs& fs = platform::real_fs());
// The same, taking up the chain as `from` says.
Result<SegmentResult> verify_segment(const std::string& path, const ChainPosition& start, From from,
                                     bool allow_torn, const std::optional<Checkpoint>& base,
                                     platform::Fs& fs, const RecordRefVisitor* on_record = nullptr);

// The seq of a record line (without its line feed; surrounding white space allowed), read as
// the verifier reads it, nothing checked beyond its form: for a reader that orders lines
// before verifying them. Errors: those of parse_record.
Result<uint64_t> record_seq(std::string_view line);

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
// did not find, is taken up again (a bounded number of times) when the base, the archives or the
// active file changed since the walk began; damage found on an unchanged listing is reported at
// once. A walk taken up again resumes where the last one stopped (From::kResume): what verified
// stays verified, so each walk only has to cover what the writer sealed or added meanwhile, and
// it starts over only when pruning removed the records it needed next. When every walk raced,
// the result is the error kUnavailable ("no stable view of ..."), never an older report.
//
// `on_record`, when given, sees every record once it has verified, in chain order, each seq at
// most once even when the walk is repeated. A fault found later (a break further on, a base the
// chain does not attest) still fails the walk after the records before it were seen.
using RecordVisitor = std::function<void(const Record&)>;
Result<ChainReport> verify_chain(std::string_view log_path, platform::Fs& fs = platform::real_fs(),
                                 const RecordVisitor& on_record = {});

}  // namespace tervak::eventlog
