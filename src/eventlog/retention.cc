// Pruning behind attested checkpoints. The order of the durable steps is what makes a crash at
// any point harmless:
//   1. the checkpoint record is flushed into the chain before any base file names it;
//   2. the base file is complete and flushed before it replaces the old one;
//   3. archives are deleted only once the base file that covers them is in place.
// A crash after 1 leaves a record no base matches: the log verifies against the old base and the
// next rotation cuts again. A crash after 2 or during 3 leaves archives at or below the base's
// seq: verification skips them and the next rotation deletes them without a new checkpoint.
#include "eventlog/retention.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "eventlog/durable.h"
#include "eventlog/event_log.h"
#include "eventlog/json_scan.h"
#include "eventlog/line_reader.h"
#include "eventlog/segments.h"
#include "eventlog/verify.h"

namespace tervak::eventlog {

using platform::Fs;
using platform::UniqueFd;

std::optional<int64_t> event_ts(std::string_view event) {
  json::Scanner s(event, kMaxJsonDepth);
  std::optional<int64_t> ts;
  bool seen = false;
  auto parsed = s.object([&](const std::string& key) -> Result<void> {
    if (key != "ts") {
      TERVAK_TRY(s.raw_value());
      return {};
    }
    if (seen) return fail(ErrorKind::kInvalidData, "duplicate member `ts`");
    seen = true;
    TERVAK_ASSIGN_OR_RETURN(auto v, s.i64());
    ts = v;
    return {};
  });
  if (!parsed || !s.expect_end()) return std::nullopt;
  return ts;
}

std::optional<int64_t> newest_ts(const std::string& path, Fs& fs) {
  auto tail = read_last_record(path, /*repair=*/false, fs);
  if (!tail || !*tail) return std::nullopt;
  if (auto ts = event_ts((*tail)->event)) return ts;

  // The last record has no time (a checkpoint record): the archive is as new as its newest
  // stamped record, and one holding none is older than any cutoff.
  auto fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  UniqueFd file(fs, *fd);
  auto st = fs.fstat(file.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  LineReader reader(fs, file.get(), kReadCap);
  int64_t newest = std::numeric_limits<int64_t>::min();
  while (true) {
    std::string_view line;
    auto status = reader.next(&line);
    if (!status || *status == LineReader::Status::kTooLong) return std::nullopt;
    if (*status == LineReader::Status::kEnd) break;
    auto record = parse_record(line);
    if (!record) return std::nullopt;
    if (auto ts = event_ts(record->event)) newest = std::max(newest, *ts);
    if (*status == LineReader::Status::kUnterminated) break;
  }
  return newest;
}

Result<std::optional<Checkpoint>> EventLog::trusted_base() {
  TERVAK_ASSIGN_OR_RETURN(auto base, load_base(path_, *fs_));
  if (trusted_base_ && *trusted_base_ == base) return *trusted_base_;
  TERVAK_TRY_CTX(verify_chain(path_, *fs_), "refusing to prune: the log does not verify");
  trusted_base_ = base;
  return base;
}

Result<void> EventLog::write_base(const Checkpoint& cp) {
  const std::string tmp = base_tmp_path(path_);
  const std::string target = base_path(path_);
  // Every step is worded as a step of writing `tmp`, then of replacing `target`.
  auto fd = fs_->open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return fail(std::move(fd.error()).cause().context(fmt::format("write {}", tmp)));
  UniqueFd file(*fs_, *fd);
  if (reader_group_) {
    TERVAK_TRY_CTX(share_with_group(file.get(), *reader_group_, *fs_),
                   fmt::format("share {}", tmp));
  }
  TERVAK_TRY_CTX(platform::write_all(*fs_, file.get(), checkpoint_json(cp)),
                 fmt::format("write {}", tmp));
  TERVAK_TRY_CTX(fs_->fsync(file.get()), fmt::format("write {}", tmp));
  TERVAK_TRY_CTX(file.close(), fmt::format("write {}", tmp));
  if (auto renamed = fs_->rename(tmp, target); !renamed) {
    return fail(std::move(renamed.error()).cause().context(fmt::format("replace {}", target)));
  }
  fsync_parent_dir(target, *fs_);
  return {};
}

Result<void> EventLog::apply_retention() {
  if (!retention_) return {};
  TERVAK_ASSIGN_OR_RETURN(std::optional<Checkpoint> base, trusted_base());
  uint64_t cut = base ? base->seq : 0;

  TERVAK_ASSIGN_OR_RETURN(auto sealed, archives(path_, *fs_));
  struct Candidate {
    Archive archive;
    uint64_t size;
  };
  std::vector<Candidate> candidates;
  uint64_t total = active_size_;
  for (Archive& a : sealed) {
    if (a.number <= cut) continue;
    auto st = fs_->stat(a.path);
    const uint64_t size = st ? static_cast<uint64_t>(st->st_size) : 0;
    total += size;
    candidates.push_back({std::move(a), size});
  }
  std::optional<int64_t> cutoff;
  if (retention_->max_age_secs) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t age = static_cast<int64_t>(std::min(*retention_->max_age_secs, kMax));
    const int64_t now = unix_now(*clock_);
    // now >= 0 and age >= 0, so the difference cannot leave the signed range.
    cutoff = now - age;
  }

  // Oldest first: an archive goes while the total is over budget or it is older than the cutoff;
  // the first one that is neither ends the walk, so the cut never leaves a hole.
  for (const Candidate& c : candidates) {
    const bool over_budget = retention_->max_total_bytes && total > *retention_->max_total_bytes;
    bool old = false;
    if (cutoff) {
      const std::optional<int64_t> newest = newest_ts(c.archive.path, *fs_);
      old = newest && *newest < *cutoff;
    }
    if (!over_budget && !old) break;
    total -= c.size;
    cut = c.archive.number;
  }

  TERVAK_ASSIGN_OR_RETURN(base, trusted_base());
  TERVAK_ASSIGN_OR_RETURN(auto listed, archives(path_, *fs_));
  std::vector<Archive> doomed;
  for (Archive& a : listed) {
    if (a.number <= cut) doomed.push_back(std::move(a));
  }
  if (doomed.empty()) return {};
  const uint64_t last = doomed.back().number;

  if (!base || base->seq < last) {
    // Everything up to the cut must verify before anything of it is deleted.
    constexpr std::string_view kCutContext =
        "refusing to prune: the chain before the cut does not verify";
    TERVAK_ASSIGN_OR_RETURN(ChainPosition pos, chain_start(base), std::string(kCutContext));
    for (const Archive& a : doomed) {
      if (a.number <= pos.seq) continue;
      TERVAK_ASSIGN_OR_RETURN(const SegmentResult r,
                              verify_segment(a.path, pos, /*allow_torn=*/false, std::nullopt, *fs_),
                              std::string(kCutContext));
      pos = r.position;
    }
    if (pos.seq != last) {
      return fail(ErrorKind::kInvalidData,
                  "refusing to prune: archives end at seq {}, not at their boundary {}", pos.seq,
                  last);
    }

    const Checkpoint cp{last, to_hex(pos.prev), unix_now(*clock_)};
    bool rotated = false;
    TERVAK_TRY(append_record(checkpoint_event_json(cp), RotationCheck::kSkip, &rotated));
    TERVAK_TRY(flush());
    TERVAK_TRY(write_base(cp));
    trusted_base_ = std::optional<Checkpoint>(cp);
  }

  for (const Archive& a : doomed) {
    if (auto gone = fs_->unlink(a.path); !gone && gone.error().os_errno() != ENOENT) {
      return fail(std::move(gone.error()).cause().context(fmt::format("prune {}", a.path)));
    }
  }
  fsync_parent_dir(path_, *fs_);
  return {};
}

}  // namespace tervak::eventlog
