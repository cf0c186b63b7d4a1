#include "ctl/fleet_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "ctl/event_scan.h"
#include "eventlog/line_reader.h"
#include "eventlog/log_format.h"

namespace tervak::ctl {

namespace {

using eventlog::ChainCursor;
using eventlog::ChainPosition;
using eventlog::From;
using eventlog::Hash;
using eventlog::RecordRef;

constexpr int kCopyFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// No copy carries a base: pruning happens on the host, and its checkpoint record is an ordinary
// record of the copy.
const std::optional<eventlog::Checkpoint> kNoBase;

// The seq of a line in the writer's own spelling, read from its first member without parsing the
// rest (the cursor parses and checks all of it); any other spelling through the general reader.
Result<uint64_t> line_seq(std::string_view line) {
  constexpr std::string_view kSeq = R"({"seq":)";
  if (line.starts_with(kSeq)) {
    uint64_t seq = 0;
    const char* from = line.data() + kSeq.size();
    const auto [end, ec] = std::from_chars(from, line.data() + line.size(), seq);
    if (ec == std::errc() && end != from && *end == ',' && (*from != '0' || end == from + 1)) {
      return seq;
    }
  }
  return eventlog::record_seq(line);
}

// What the copy holds for one seq: enough to link a refill to it and to tell a duplicate line
// from a different one (by reading the line again, which only a duplicate costs).
struct Received {
  Hash computed{};
  Hash prev{};
  uint64_t offset = 0;
  uint32_t length = 0;
};

class CopyWalk {
 public:
  CopyWalk(platform::Fs& fs, int fd, std::string path, const eventlog::RecordRefVisitor* outer)
      : fs_(fs), fd_(fd), path_(std::move(path)), outer_(outer) {
    visitor_ = [this](const RecordRef& r) { received(r); };
  }

  // One line (its line feed excluded) at `offset`, numbered `n` in the copy.
  Result<void> line(std::string_view raw, uint64_t offset, uint64_t n, HostCopy& copy) {
    if (raw.find_first_not_of(" \t\r") == std::string_view::npos) return {};
    TERVAK_ASSIGN_OR_RETURN(const uint64_t seq, line_seq(raw), fmt::format("{} line {}", path_, n));
    if (auto it = seen_.find(seq); it != seen_.end()) {
      TERVAK_ASSIGN_OR_RETURN(const bool same, same_bytes(it->second, raw),
                              fmt::format("{}: read line {} again", path_, n));
      if (!same) {
        return fail(ErrorKind::kInvalidData,
                    "{} line {}: seq {} differs from the line already received for it (tampered)",
                    path_, n, seq);
      }
      ++copy.duplicates;
      return {};
    }
    offset_ = offset;
    length_ = static_cast<uint32_t>(raw.size());
    broken_link_.reset();
    ChainCursor* cursor = cursor_for(seq, copy);
    TERVAK_TRY(cursor->line(raw, n));
    if (broken_link_) {
      return fail(ErrorKind::kInvalidData, "broken prev-link at seq {} in {}", *broken_link_,
                  path_);
    }
    return {};
  }

  // The seqs received, in order, and where the highest one's line is.
  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> out;
    out.reserve(seen_.size());
    for (const auto& [seq, r] : seen_) out.push_back(seq);
    std::ranges::sort(out);
    return out;
  }
  const Received& at(uint64_t seq) const { return seen_.at(seq); }

  Result<std::string> read_line(const Received& r) {
    std::string text(r.length, '\0');
    size_t got = 0;
    while (got < text.size()) {
      TERVAK_ASSIGN_OR_RETURN(const size_t n,
                              fs_.pread(fd_, std::as_writable_bytes(std::span(text).subspan(got)),
                                        static_cast<off_t>(r.offset + got)));
      if (n == 0) return fail(ErrorKind::kInvalidData, "the copy shrank while it was read");
      got += n;
    }
    return text;
  }

 private:
  // The cursor the line at `seq` continues: the run in order, a new run after a gap, or a
  // refill of a gap, linked to the record before it when that was received.
  ChainCursor* cursor_for(uint64_t seq, HostCopy& copy) {
    if (run_ && seq == run_->position().seq && run_->records() > 0) return &*run_;
    if (!run_ || seq > highest_) {
      run_.emplace(path_, ChainPosition{}, From::kFirstRecord, kNoBase, &visitor_);
      return &*run_;
    }
    ++copy.refilled;
    if (refill_ && refill_->records() > 0 && seq == refill_->position().seq) return &*refill_;
    if (auto before = seen_.find(seq - 1); seq > 0 && before != seen_.end()) {
      refill_.emplace(path_, ChainPosition{seq, before->second.computed}, From::kPosition, kNoBase,
                      &visitor_);
    } else {
      refill_.emplace(path_, ChainPosition{}, From::kFirstRecord, kNoBase, &visitor_);
    }
    return &*refill_;
  }

  void received(const RecordRef& r) {
    Received got{r.computed, {}, offset_, length_};
    if (auto prev = eventlog::hex32(r.prev)) got.prev = *prev;
    // The record after it, received before it (after a gap): it must link to this one.
    if (auto after = seen_.find(r.seq + 1);
        after != seen_.end() && after->second.prev != r.computed) {
      broken_link_ = r.seq + 1;
    }
    seen_.emplace(r.seq, got);
    highest_ = std::max(highest_, r.seq);
    if (outer_ != nullptr) (*outer_)(r);
  }

  Result<bool> same_bytes(const Received& r, std::string_view raw) {
    if (r.length != raw.size()) return false;
    TERVAK_ASSIGN_OR_RETURN(const std::string before, read_line(r));
    return before == raw;
  }

  platform::Fs& fs_;
  int fd_;
  std::string path_;
  const eventlog::RecordRefVisitor* outer_;
  eventlog::RecordRefVisitor visitor_;
  std::unordered_map<uint64_t, Received> seen_;
  std::optional<ChainCursor> run_;
  std::optional<ChainCursor> refill_;
  uint64_t highest_ = 0;
  // Of the line being verified.
  uint64_t offset_ = 0;
  uint32_t length_ = 0;
  std::optional<uint64_t> broken_link_;
};

// The time a record's event carries: a verdict's ts, a checkpoint's pruned_at.
std::optional<int64_t> event_time(std::string_view line) {
  auto record = eventlog::parse_record(line);
  if (!record) return std::nullopt;
  records::EnforcementEvent e;
  if (scan_event(record->event, e)) return e.ts;
  if (auto cp = eventlog::parse_checkpoint_event(record->event)) return cp->pruned_at;
  return std::nullopt;
}

Result<void> walk_copy(platform::Fs& fs, platform::DirRef dir, HostCopy& copy,
                       const eventlog::RecordRefVisitor* on_record) {
  const std::string path = fmt::format("{}/{}", dir.path, copy.host);
  auto fd = fs.openat(dir, copy.host, kCopyFlags);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) {
      return fail(ErrorKind::kInvalidData, "{} is a symbolic link; refusing to read through it",
                  path);
    }
    return fail(std::move(fd.error()));
  }
  platform::UniqueFd file(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), fmt::format("stat {}", path));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidData, "{} is not a regular file", path);

  CopyWalk walk(fs, file.get(), path, on_record);
  eventlog::LineReader reader(fs, file.get(), eventlog::kReadCap);
  uint64_t offset = 0;
  for (uint64_t n = 1;; ++n) {
    std::string_view raw;
    TERVAK_ASSIGN_OR_RETURN(auto status, reader.next(&raw),
                            fmt::format("{}: read line {}", path, n));
    using Status = eventlog::LineReader::Status;
    if (status == Status::kEnd) break;
    if (status == Status::kTooLong) {
      return fail(ErrorKind::kInvalidData, "{} line {} exceeds the {}-byte cap", path, n,
                  eventlog::kReadCap);
    }
    if (status == Status::kUnterminated) {
      copy.torn = true;
      break;
    }
    const uint64_t at = offset;
    offset += raw.size();
    raw.remove_suffix(1);
    TERVAK_TRY(walk.line(raw, at, n, copy));
  }

  const std::vector<uint64_t> seqs = walk.seqs();
  copy.records = seqs.size();
  if (seqs.empty()) return {};
  copy.first_seq = seqs.front();
  copy.last_seq = seqs.back();
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != seqs[i - 1] + 1) copy.gaps.push_back({seqs[i - 1] + 1, seqs[i] - 1});
  }
  TERVAK_ASSIGN_OR_RETURN(const std::string last, walk.read_line(walk.at(seqs.back())),
                          fmt::format("{}: read the last record again", path));
  copy.last_time = event_time(last);
  return {};
}

}  // namespace

HostCopy read_host_copy(platform::Fs& fs, platform::DirRef dir, const std::string& name,
                        const eventlog::RecordRefVisitor* on_record) {
  HostCopy copy;
  copy.host = name;
  if (auto walked = walk_copy(fs, dir, copy, on_record); !walked) {
    copy.refused = walked.error().one_line();
  }
  return copy;
}

}  // namespace tervak::ctl
