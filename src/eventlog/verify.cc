#include "eventlog/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "core/utf8.h"
#include "eventlog/json_scan.h"
#include "eventlog/line_reader.h"
#include "eventlog/segments.h"

namespace tervak::eventlog {

using platform::Fs;
using platform::UniqueFd;

namespace {

// Files of the log are read through one descriptor, never through a link and never blocking on
// a FIFO someone planted in their place.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A bounded number of walks when the writer keeps changing the listing under the verifier.
constexpr int kMaxWalks = 8;

// The code point of the well-formed sequence at text[i] (which utf8_sequence measured as `len`).
uint32_t code_point(std::string_view text, size_t i, size_t len) {
  const auto b = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[k]));
  };
  if (len == 1) return b(i);
  uint32_t cp = b(i) & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (b(i + k) & 0x3F);
  return cp;
}

bool unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// `text` without Unicode white space at either end. Requires valid UTF-8.
std::string_view trim_unicode_space(std::string_view text) {
  // Leading: step forward one code point at a time.
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = core::utf8_sequence(text, i);
    if (!unicode_space(code_point(text, i, len))) break;
    i += len;
  }
  text.remove_prefix(i);
  // Trailing: step back to the start of each code point.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!unicode_space(code_point(text, start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The decoding fault of text that is not valid UTF-8, for the cause of the error.
Error utf8_fault(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = core::utf8_sequence(text, i);
    if (len == 0) break;
    i += len;
  }
  return Error(fmt::format("invalid UTF-8 sequence from index {}", i), ErrorKind::kInvalidData);
}

// A parsed line whose texts point into the line (or into `storage` when the general parser ran).
struct RecordView {
  uint64_t seq = 0;
  std::string_view prev, hash, event;
};

// The value of a hex digit of either case, or -1.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

// hex32 without its error texts: the verifier only needs to know whether the bytes match.
bool decode_hash(std::string_view text, Hash* out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const int lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    if ((hi | lo) < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (kHexValue[static_cast<unsigned char>(c)] < 0) return false;
  }
  return true;
}

// The layout the writer produces, recognised without the general parser's allocations:
//   {"seq":<digits>,"prev":"<64 hex>","hash":"<64 hex>","event":<one JSON value>}
// Any other spelling (white space, member order, escapes, other texts) returns false and is
// left to parse_record, so the two accept and reject exactly the same lines.
bool parse_canonical(std::string_view line, RecordView* out) {
  constexpr std::string_view kSeq = R"({"seq":)", kPrev = R"(,"prev":")", kHash = R"(","hash":")",
                             kEvent = R"(","event":)";
  if (!line.starts_with(kSeq) || !line.ends_with('}')) return false;
  size_t at = kSeq.size();
  const size_t digits_from = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  const std::string_view digits = line.substr(digits_from, at - digits_from);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out->seq);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (line.substr(at, kPrev.size()) != kPrev) return false;
  at += kPrev.size();
  out->prev = line.substr(at, 64);
  at += 64;
  if (line.substr(at, kHash.size()) != kHash) return false;
  at += kHash.size();
  out->hash = line.substr(at, 64);
  at += 64;
  if (line.substr(at, kEvent.size()) != kEvent) return false;
  at += kEvent.size();
  if (at >= line.size() || !all_hex(out->prev) || !all_hex(out->hash)) return false;
  out->event = line.substr(at, line.size() - 1 - at);
  // The record object takes one level of the nesting bound.
  json::Scanner s(out->event, kMaxJsonDepth - 1);
  auto raw = s.raw_value();
  return raw && raw->size() == out->event.size() && !out->event.empty() &&
         out->event.front() != ' ' && out->event.front() != '\t' && out->event.front() != '\n' &&
         out->event.front() != '\r';
}

Result<RecordView> parse_line(std::string_view line, Record* storage) {
  RecordView view;
  if (parse_canonical(line, &view)) return view;
  TERVAK_ASSIGN_OR_RETURN(*storage, parse_record(line));
  return RecordView{storage->seq, storage->prev, storage->hash, storage->event};
}

// Opens a log file for reading; `*missing` is set (and no error returned) when it does not exist.
// Errors are the bare OS error: the caller names the read of `path`.
Result<UniqueFd> open_log_file(const std::string& path, Fs& fs, bool* missing) {
  auto fd = fs.open(path, kReadFlags);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) {
      *missing = true;
      return UniqueFd();
    }
    return fail(std::move(fd.error()).cause());
  }
  UniqueFd file(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidData, "not a regular file");
  return file;
}

struct Walk {
  Result<ChainReport> result;
  // The walk met a segment that vanished, was replaced or started past the seq it needed, or
  // did not find the base's record: a writer rotating or pruning meanwhile would explain it.
  bool raced = false;
};

// The identity of a file, to tell whether the file opened is the one that was listed.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// verify_segment, noting for the walk whether the failure was a segment starting past the seq
// needed, and whether the file opened is no longer `listed` (the writer replaced it since).
// `seen`, when given, collects the checkpoints the segment's records carry.
// `out` holds what verified even when the segment then fails.
Result<void> verify_segment_walk(const std::string& path, const ChainPosition& start, From from,
                                 bool allow_torn, const std::optional<Checkpoint>& base, Fs& fs,
                                 SegmentResult& out, bool* missing_records,
                                 std::optional<FileId> listed = std::nullopt,
                                 bool* replaced = nullptr,
                                 const RecordRefVisitor* on_record = nullptr,
                                 std::vector<Checkpoint>* seen = nullptr) {
  out = SegmentResult{};
  out.position = start;
  bool missing = false;
  TERVAK_ASSIGN_OR_RETURN(auto file, open_log_file(path, fs, &missing),
                          fmt::format("read {}", path));
  if (missing) {
    out.missing = true;
    return {};
  }
  if (listed && replaced != nullptr) {
    auto st = fs.fstat(file.get());
    if (st && FileId{st->st_dev, st->st_ino} != *listed) *replaced = true;
  }

  LineReader reader(fs, file.get(), kReadCap);
  ChainCursor cursor(path, start, from, base, on_record);
  cursor.collect_checkpoints(seen);
  const auto walk = [&]() -> Result<void> {
    for (uint64_t n = 1;; ++n) {
      std::string_view raw;
      TERVAK_ASSIGN_OR_RETURN(auto status, reader.next(&raw),
                              fmt::format("{}: read record {}", path, n));
      if (status == LineReader::Status::kEnd) return {};
      if (status == LineReader::Status::kTooLong) {
        return fail(ErrorKind::kInvalidData, "{} record {} exceeds the {}-byte cap", path, n,
                    kReadCap);
      }
      if (status == LineReader::Status::kUnterminated) {
        if (allow_torn) {
          out.torn = true;
          return {};
        }
        return fail(ErrorKind::kInvalidData, "{} record {} is unterminated (corrupt)", path, n);
      }
      raw.remove_suffix(1);  // the line feed
      TERVAK_TRY(cursor.line(raw, n, missing_records));
    }
  };
  Result<void> walked = walk();
  out.position = cursor.position();
  out.records = cursor.records();
  out.attested = cursor.attested();
  return walked;
}

// What the walks of one verify_chain have established: the base the position counts from, the
// last verified position, and the checkpoints verified records carried.
struct Progress {
  bool started = false;
  std::optional<Checkpoint> base;
  ChainPosition start;  // where the retained chain begins (the base's position, or seq 0)
  ChainPosition pos;
  std::vector<Checkpoint> seen;
};

Walk walk_chain(std::string_view log_path, Fs& fs, Progress& p, const RecordRefVisitor* visitor) {
  auto base = load_base(log_path, fs);
  if (!base) return {fail(std::move(base.error()))};
  auto start = chain_start(*base);
  if (!start) return {fail(std::move(start.error()))};
  // The first walk starts at the base; a later one takes up where the last one stopped, unless
  // pruning removed the records it needed next.
  From from = From::kResume;
  if (!p.started || start->seq > p.pos.seq) {
    p.started = true;
    p.pos = *start;
    from = From::kPosition;
  }
  p.base = std::move(*base);
  p.start = *start;
  // The active file as it is now: a rotation replaces it under the same name, and a walk that
  // reads its successor (perhaps still empty) misses the records that were sealed meanwhile.
  std::optional<FileId> active_id;
  if (auto st = fs.lstat(std::string(log_path))) active_id = FileId{st->st_dev, st->st_ino};
  auto segments = list_segments(log_path, p.pos.seq, fs);
  if (!segments) {
    const bool vanished = segments.error().os_errno() == ENOENT;
    return {fail(std::move(segments.error())), vanished};
  }

  bool vanished = false;
  for (const SegmentInfo& segment : *segments) {
    bool missing_records = false;
    bool replaced = false;
    SegmentResult r;
    auto ok = verify_segment_walk(segment.path, p.pos, from, segment.active, p.base, fs, r,
                                  &missing_records, segment.active ? active_id : std::nullopt,
                                  &replaced, visitor, &p.seen);
    p.pos = r.position;
    // Only the first segment may hold what an earlier walk verified.
    from = From::kPosition;
    if (!ok) return {fail(std::move(ok.error())), missing_records || vanished || replaced};
    vanished = vanished || r.missing || replaced;
  }
  const uint64_t records = p.pos.seq - p.start.seq;
  const bool attested = p.base && std::ranges::find(p.seen, *p.base) != p.seen.end();
  if (auto ok = check_base(p.base, records, attested); !ok) {
    // A base without its record in the walk is also what a walk sees that read a fresh active
    // file after the segment holding the checkpoint record was sealed.
    return {fail(std::move(ok.error())), true};
  }
  return {ChainReport{p.base, records, p.pos.seq}, vanished};
}

// What a writer changes when it rotates or prunes: the base file, the set of archives and the
// active file's identity. Appends (the active file's size) are not part of it.
struct Listing {
  bool has_base = false;
  dev_t base_dev = 0;
  ino_t base_ino = 0;
  off_t base_size = 0;
  int64_t base_mtime_ns = 0;
  std::vector<uint64_t> archives;
  bool has_active = false;
  dev_t active_dev = 0;
  ino_t active_ino = 0;
  bool operator==(const Listing&) const = default;
};

std::optional<Listing> take_listing(std::string_view log_path, Fs& fs) {
  Listing l;
  if (auto st = fs.lstat(base_path(log_path))) {
    l.has_base = true;
    l.base_dev = st->st_dev;
    l.base_ino = st->st_ino;
    l.base_size = st->st_size;
    l.base_mtime_ns = int64_t{st->st_mtim.tv_sec} * 1000000000 + st->st_mtim.tv_nsec;
  } else if (st.error().os_errno() != ENOENT) {
    return std::nullopt;
  }
  auto sealed = archives(log_path, fs);
  if (!sealed) return std::nullopt;
  for (const Archive& a : *sealed) l.archives.push_back(a.number);
  if (auto st = fs.lstat(std::string(log_path))) {
    l.has_active = true;
    l.active_dev = st->st_dev;
    l.active_ino = st->st_ino;
  } else if (st.error().os_errno() != ENOENT) {
    return std::nullopt;
  }
  return l;
}

}  // namespace

std::string MissingRecords::message() const {
  return fmt::format(
      "sequence gap in {}: expected seq {}, segment starts at {} (records removed without a "
      "checkpoint)",
      path, expected, found);
}

Result<std::optional<Checkpoint>> load_base(std::string_view log_path, Fs& fs) {
  const std::string path = base_path(log_path);
  const auto tampered = [&] {
    return fail(ErrorKind::kInvalidData, "{} is not a checkpoint file (tampered)", path);
  };
  auto st = fs.lstat(path);
  if (!st) {
    if (st.error().os_errno() == ENOENT) return std::optional<Checkpoint>{};
    return fail(std::move(st.error()));
  }
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kBaseFileCap) return tampered();

  // Read through one descriptor and check it again: the name may have been swapped since.
  auto fd = fs.open(path, kReadFlags);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return tampered();
    return fail(std::move(fd.error()).cause().context(fmt::format("read {}", path)));
  }
  UniqueFd file(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(auto fst, fs.fstat(file.get()), fmt::format("read {}", path));
  if (!S_ISREG(fst.st_mode) || static_cast<uint64_t>(fst.st_size) > kBaseFileCap) {
    return tampered();
  }
  std::string text(kBaseFileCap + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    TERVAK_ASSIGN_OR_RETURN(
        auto n, fs.read(file.get(), std::as_writable_bytes(std::span(text).subspan(got))),
        fmt::format("read {}", path));
    if (n == 0) break;
    got += n;
  }
  if (got > kBaseFileCap) return tampered();
  text.resize(got);

  TERVAK_ASSIGN_OR_RETURN(auto cp, parse_checkpoint(text),
                          fmt::format("{} is corrupt (tampered)", path));
  TERVAK_TRY_CTX(hex32(cp.head), "checkpoint head");
  return std::optional<Checkpoint>(std::move(cp));
}

Result<ChainPosition> start(const Checkpoint& base) {
  TERVAK_ASSIGN_OR_RETURN(auto head, hex32(base.head), "checkpoint head");
  return ChainPosition{base.seq, head};
}

Result<ChainPosition> chain_start(const std::optional<Checkpoint>& base) {
  if (base) return start(*base);
  return ChainPosition{};
}

Result<std::vector<SegmentInfo>> list_segments(std::string_view log_path, uint64_t after_seq,
                                               Fs& fs) {
  TERVAK_ASSIGN_OR_RETURN(auto sealed, archives(log_path, fs));
  std::vector<SegmentInfo> out;
  for (Archive& a : sealed) {
    if (a.number > after_seq) out.push_back({std::move(a.path), false});
  }
  const std::string active(log_path);
  if (auto st = fs.lstat(active); st && S_ISREG(st->st_mode)) out.push_back({active, false});
  for (const SegmentInfo& s : out) {
    TERVAK_TRY(fs.lstat(s.path));
  }
  if (!out.empty() && out.back().path == active) out.back().active = true;
  return out;
}

Result<SegmentResult> verify_segment(const std::string& path, const ChainPosition& start,
                                     bool allow_torn, const std::optional<Checkpoint>& base,
                                     Fs& fs) {
  return verify_segment(path, start, From::kPosition, allow_torn, base, fs);
}

Result<SegmentResult> verify_segment(const std::string& path, const ChainPosition& start, From from,
                                     bool allow_torn, const std::optional<Checkpoint>& base, Fs& fs,
                                     const RecordRefVisitor* on_record) {
  bool missing_records = false;
  SegmentResult out;
  TERVAK_TRY(verify_segment_walk(path, start, from, allow_torn, base, fs, out, &missing_records,
                                 std::nullopt, nullptr, on_record));
  return out;
}

Result<uint64_t> record_seq(std::string_view line) {
  RecordView view;
  if (parse_canonical(line, &view)) return view.seq;
  TERVAK_ASSIGN_OR_RETURN(const Record r, parse_record(line));
  return r.seq;
}

ChainCursor::ChainCursor(std::string path, const ChainPosition& start, From from,
                         const std::optional<Checkpoint>& base, const RecordRefVisitor* on_record)
    : path_(std::move(path)),
      pos_(from == From::kFirstRecord ? ChainPosition{} : start),
      from_(from),
      base_(base),
      on_record_(on_record) {}

Result<void> ChainCursor::line(std::string_view raw, uint64_t n, bool* missing_records) {
  const std::string& path = path_;
  if (!core::valid_utf8(raw)) {
    return fail(utf8_fault(raw).context(fmt::format("{} record {}: not UTF-8", path, n)));
  }
  const std::string_view line = trim_unicode_space(raw);
  if (line.empty()) return {};

  TERVAK_ASSIGN_OR_RETURN(const RecordView record, parse_line(line, &storage_),
                          fmt::format("{} line {}", path, n));
  if (records_ == 0) {
    if (from_ == From::kFirstRecord) {
      // The copy's first record stands where the chain resumes: its predecessor was never seen.
      pos_.seq = record.seq;
      if (!decode_hash(record.prev, &pos_.prev)) {
        return fail(ErrorKind::kInvalidData, "broken prev-link at seq {} in {}", record.seq, path);
      }
    } else if (from_ == From::kResume && record.seq < pos_.seq) {
      return {};  // verified by an earlier walk
    }
    if (record.seq > pos_.seq) {
      if (missing_records != nullptr) *missing_records = true;
      return fail(MissingRecords{path, pos_.seq, record.seq}.error());
    }
  }
  if (record.seq != pos_.seq) {
    return fail(ErrorKind::kInvalidData, "sequence gap in {} at line {}: expected {}, got {}", path,
                n, pos_.seq, record.seq);
  }
  Hash prev;
  if (!decode_hash(record.prev, &prev) || prev != pos_.prev) {
    return fail(ErrorKind::kInvalidData, "broken prev-link at seq {} in {}", record.seq, path);
  }
  if (!record.event.starts_with('{')) {
    return fail(ErrorKind::kInvalidData, "{} line {}: malformed event", path, n);
  }
  const Hash computed = chain(pos_.prev, record.seq, record.event);
  Hash stated;
  if (!decode_hash(record.hash, &stated) || stated != computed) {
    return fail(ErrorKind::kInvalidData, "hash mismatch at seq {} in {} (record altered)",
                record.seq, path);
  }
  if (record.event.starts_with(kCheckpointEventPrefix) && (base_ || seen_ != nullptr)) {
    if (auto cp = parse_checkpoint_event(record.event)) {
      if (base_ && *cp == *base_) attested_ = true;
      if (seen_ != nullptr) seen_->push_back(std::move(*cp));
    }
  }
  pos_.prev = computed;
  pos_.seq = record.seq + 1;
  ++records_;
  if (on_record_ != nullptr) {
    (*on_record_)(RecordRef{record.seq, record.prev, record.hash, record.event, computed});
  }
  return {};
}

Result<void> check_base(const std::optional<Checkpoint>& base, uint64_t records_verified,
                        bool attested) {
  if (!base) return {};
  if (records_verified == 0) {
    return fail(ErrorKind::kInvalidData,
                "checkpoint at seq {} but no record is retained after it (truncated)", base->seq);
  }
  if (!attested) {
    return fail(ErrorKind::kInvalidData,
                "checkpoint at seq {} is not attested by a checkpoint record in the chain (forged "
                "base)",
                base->seq);
  }
  return {};
}

Result<ChainReport> verify_chain(std::string_view log_path, Fs& fs,
                                 const RecordVisitor& on_record) {
  // A walk started over reads records that were already handed out; pass on only the new ones.
  std::optional<uint64_t> next_unseen;
  const RecordRefVisitor once = [&](const RecordRef& r) {
    if (next_unseen && r.seq < *next_unseen) return;
    next_unseen = r.seq + 1;
    // Owned copies only for a caller that reads the records; the walk itself keeps views.
    on_record(Record{r.seq, std::string(r.prev), std::string(r.hash), std::string(r.event)});
  };
  const RecordRefVisitor* visitor = on_record ? &once : nullptr;
  Progress progress;
  std::optional<Listing> before = take_listing(log_path, fs);
  for (int walk = 1;; ++walk) {
    Walk w = walk_chain(log_path, fs, progress, visitor);
    // A walk that saw no race may still have read a segment list the writer changed under it
    // (the active segment sealed and a new one begun between the listing and the read): its
    // report would then end where the old active segment ended. The listing says so.
    std::optional<Listing> after = take_listing(log_path, fs);
    if (!before || !after || *before == *after) return std::move(w.result);
    if (walk == kMaxWalks) {
      // Whatever the last walk found describes a log that is no longer there: neither its
      // report nor its fault is this log's.
      return fail(ErrorKind::kUnavailable,
                  "no stable view of {}: its writer rotated or pruned it during each of {} walks "
                  "(verified up to seq {}); try again",
                  log_path, kMaxWalks, progress.pos.seq);
    }
    before = std::move(after);
  }
}

}  // namespace tervak::eventlog
