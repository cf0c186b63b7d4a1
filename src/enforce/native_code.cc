#include "enforce/native_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <utility>

#include "eventlog/event_log.h"
#include "ident/identify.h"
#include "judge/event.h"
#include "judge/judge.h"
#include "judge/rule_path.h"
#include "platform/diag.h"

namespace tervak::enforce {

namespace {

// How long one wait for reports lasts before the run is followed again.
constexpr int kPollMs = 200;

const char* kind_name(hook::ReportKind kind) {
  switch (kind) {
    case hook::ReportKind::kMmap:
      return "mmap";
    case hook::ReportKind::kMprotect:
      return "mprotect";
    case hook::ReportKind::kExec:
      return "exec";
  }
  return "mmap";
}

// The digest of the reported file, when the path names it in the agent's own view and its
// contents are still those the kernel saw (same identity, same stamp before and after the read).
// The open queries the status-change time, so a rewrite from here on moves the stamp.
std::optional<core::Sha256> digest_of(platform::Fs& fs, platform::Clock& clock,
                                      const hook::Report& report, bool& path_is_file) {
  path_is_file = false;
  if (!report.path) return std::nullopt;
  auto fd = fs.open(*report.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (!fd) return std::nullopt;
  platform::UniqueFd owned(fs, *fd);
  auto before = fs.fstat(*fd);
  if (!before || !S_ISREG(before->st_mode) || hook::key_of(*before) != report.file) {
    return std::nullopt;
  }
  path_is_file = true;
  if (hook::stamp_of(*before) != report.stamp) return std::nullopt;
  auto identity = ident::identify_inner(*fd, std::nullopt, fs, clock);
  if (!identity) return std::nullopt;
  auto after = fs.fstat(*fd);
  if (!after || hook::stamp_of(*after) != report.stamp) return std::nullopt;
  return identity->sha256;
}

}  // namespace

std::vector<MarkedFs> marked_file_systems(const std::vector<platform::MountEntry>& mounts) {
  std::vector<MarkedFs> out;
  for (const platform::MountEntry& m : mounts) {
    out.push_back({hook::kernel_dev(static_cast<dev_t>(m.dev)), platform::user_served(m)
                                                                    ? hook::Superblock::kMarkedOnly
                                                                    : hook::Superblock::kVouched});
  }
  return out;
}

Result<void> NativeCode::mark(const std::vector<MarkedFs>& file_systems) {
  Result<void> first;
  std::map<uint64_t, hook::Superblock> wanted;
  for (const MarkedFs& fs : file_systems) wanted[fs.dev] = fs.what;
  for (auto it = marked_.begin(); it != marked_.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (auto gone = maps_.unmark(it->first); !gone) {
      if (first) first = std::move(gone);
      ++it;
      continue;
    }
    it = marked_.erase(it);
  }
  for (const auto& [dev, what] : wanted) {
    const auto known = marked_.find(dev);
    if (known != marked_.end() && known->second == what) continue;
    if (auto put = maps_.mark(dev, what); !put) {
      if (first) first = std::move(put);
      continue;
    }
    marked_[dev] = what;
  }
  return first;
}

bool NativeCode::allowed_by(const core::IndexedPolicy& policy, const std::string& path,
                            const core::Sha256& digest) const {
  judge::Found found;
  found.path = judge::rule_path(path);
  found.digest = digest;
  const judge::Judgement j = judge::judge(policy, std::move(found), judge::Effect::kNeverBlock, 0);
  return j.verdict.decision == core::Decision::kAllow;
}

void NativeCode::drop_ignore_mark(const hook::Report& report) {
  // Nothing on a file system the agent has not marked was ever an exec event of its group.
  if (ignore_marks_ == nullptr || report.why == hook::ReportWhy::kUnmarked) return;
  // Only a file the hook was told of can be marked (most reports are of other files).
  const dev_t dev = makedev(static_cast<unsigned>(report.file.dev >> 20),
                            static_cast<unsigned>(report.file.dev & 0xfffff));
  if (!ignore_marks_->witnessed(static_cast<int64_t>(dev), report.file.ino)) return;
  platform::Fs& fs = *state_.options().fs;
  platform::UniqueFd named;
  if (report.path) {
    if (auto fd = fs.open(*report.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0); fd) {
      platform::UniqueFd owned(fs, *fd);
      if (auto st = fs.fstat(*fd); st && hook::key_of(*st) == report.file) named = std::move(owned);
    }
  }
  // The mark is the inode's, which only a descriptor of it can name: without one, every mark goes.
  const Result<void> dropped = named ? ignore_marks_->forget(named.get()) : ignore_marks_->flush();
  if (!dropped) {
    diag::warn(kDecideLogTarget, "cannot remove the ignore mark of a file the hook reported",
               {{"error", dropped.error().one_line()}});
  }
}

void NativeCode::judge(const hook::Report& report) {
  drop_ignore_mark(report);
  const std::optional<Enforcement::View> view = state_.view();
  if (!view) return;
  const EnforceOptions& options = state_.options();
  const int64_t ts = eventlog::unix_now(*options.clock);
  const std::string path =
      report.path ? *report.path
                  : fmt::format("<device {} inode {}>", report.file.dev, report.file.ino);

  judge::Found found;
  found.path = judge::rule_path(path);
  const bool unmarked = report.why == hook::ReportWhy::kUnmarked;
  std::optional<core::Sha256> digest;
  if (!unmarked) {
    digest = digest_of(*options.fs, *options.clock, report, found.path_is_file);
    // A file system whose daemon is a user's may give the agent other bytes than the mapping:
    // judged by its path alone, and never remembered as allowed.
    const dev_t dev = makedev(static_cast<unsigned>(report.file.dev >> 20),
                              static_cast<unsigned>(report.file.dev & 0xfffff));
    found.contents_unvouched = options.mounts != nullptr && options.mounts->user_served(dev);
  }
  const bool vouches = digest.has_value() && !found.contents_unvouched;
  found.digest = digest;
  found.image = records::ImageEvidence{};
  found.image->unidentified = unmarked ? judge::kTokenUnmarkedFs : judge::kTokenMapped;
  const judge::Effect effect = options.observe ? judge::Effect::kObserve : judge::Effect::kEnforce;
  judge::Judgement j = judge::judge(*view->policy, std::move(found), effect, ts);
  if (!j.event) return;
  records::EnforcementEvent& event = *j.event;
  const bool allowed = j.verdict.decision == core::Decision::kAllow && vouches &&
                       report.why != hook::ReportWhy::kWriter;

  // The record says what the kernel was told: a refused mapping is a deny by default however the
  // policy judges the file now; an allowed file runs from its next mapping on.
  if (report.refused) {
    event.decision = core::Decision::kDeny;
    event.enforced = true;
    if (j.verdict.decision == core::Decision::kAllow) {
      event.reason = core::Reason::kDefaultDeny;
      event.rule_id.reset();
    }
  } else {
    event.enforced = false;
  }

  if (allowed) {
    if (auto put = maps_.allow(report.file, report.stamp); put) {
      allowed_[report.file] = Allowed{path, *digest};
    } else {
      diag::warn(kDecideLogTarget, "cannot tell the kernel hook a file is allowed",
                 {{"path", path}, {"error", put.error().one_line()}});
    }
  } else if (allowed_.erase(report.file) != 0) {
    if (auto gone = maps_.forget(report.file); !gone) {
      diag::warn(kDecideLogTarget, "cannot take a file out of the kernel hook's allowed map",
                 {{"path", path}, {"error", gone.error().one_line()}});
    }
  }

  if (auto count = view->recorder->record(event); !count) {
    diag::warn(kDecideLogTarget, "event log append failed; verdict not recorded",
               {{"error", count.error().one_line()}});
  }
  if (j.learn) {
    records::EnforcementEvent seen = event;
    seen.subject.publisher.reset();
    seen.decision = j.verdict.decision;
    (void)view->recorder->observe_candidate(seen);
  }
  diag::emit(report.refused ? diag::Level::kWarn : diag::Level::kInfo, kDecideLogTarget,
             report.refused ? "native code refused by the kernel hook"
                            : "native code the kernel hook would refuse",
             {{"pid", report.pid},
              {"path", path},
              {"how", kind_name(report.kind)},
              {"decision", core::display_name(j.verdict.decision)},
              {"allowed_from_now", allowed}});
}

void NativeCode::follow() {
  const std::optional<Enforcement::View> view = state_.view();
  if (!view) return;
  const bool enforcing =
      !state_.options().observe && view->policy->doc().mode == core::Mode::kEnforce;
  if (enforcing_ != enforcing) {
    if (auto set = maps_.set_enforcing(enforcing); set) {
      enforcing_ = enforcing;
    } else {
      diag::warn(kDecideLogTarget, "cannot set the kernel hook's mode",
                 {{"error", set.error().one_line()}});
    }
  }
  if (generation_ == view->generation) return;
  generation_ = view->generation;
  for (auto it = allowed_.begin(); it != allowed_.end();) {
    if (allowed_by(*view->policy, it->second.path, it->second.digest)) {
      ++it;
      continue;
    }
    if (auto gone = maps_.forget(it->first); !gone) {
      diag::warn(kDecideLogTarget, "cannot take a file out of the kernel hook's allowed map",
                 {{"path", it->second.path}, {"error", gone.error().one_line()}});
    }
    it = allowed_.erase(it);
  }
}

NativeCodeWatch::NativeCodeWatch(const Enforcement& state,
                                 std::unique_ptr<hook::NativeCodeMaps> maps,
                                 MountsChanged mounts_changed, exec::IgnoreMarks* ignore_marks)
    : maps_(std::move(maps)),
      native_code_(state, *maps_, ignore_marks),
      mounts_changed_(std::move(mounts_changed)) {}

void NativeCodeWatch::start() {
  native_code_.follow();
  thread_ = std::thread([this] { run(); });
}

void NativeCodeWatch::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  maps_.reset();
}

void NativeCodeWatch::run() {
  const std::function<void(const hook::Report&)> sink = [this](const hook::Report& r) {
    native_code_.judge(r);
  };
  uint64_t lost = 0;
  while (!stopping_.load()) {
    if (auto polled = maps_->poll(kPollMs, sink); !polled) {
      diag::warn(kDecideLogTarget, "cannot read the kernel hook's reports",
                 {{"error", polled.error().one_line()}});
      return;
    }
    native_code_.follow();
    if (mounts_changed_) {
      if (std::optional<std::vector<MarkedFs>> now = mounts_changed_(); now) {
        if (auto marked = native_code_.mark(*now); !marked) {
          diag::warn(kDecideLogTarget, "cannot mark a file system for the kernel hook",
                     {{"error", marked.error().one_line()}});
        }
      }
    }
    if (const uint64_t now = maps_->lost(); now != lost) {
      diag::warn(kDecideLogTarget, "the kernel hook had no room for some reports",
                 {{"lost", now - lost}});
      lost = now;
    }
  }
}

}  // namespace tervak::enforce
