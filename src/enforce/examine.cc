#include "enforce/examine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "connector/regular_file.h"
#include "ident/identify.h"
#include "platform/os_programs.h"

namespace tervak::enforce {

namespace {

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// Whether a status shows the contents the kernel saw at exec time.
bool as_at_exec(const struct stat& st, const exec::FileStatus& r) {
  return st.st_size == r.size && ns_of(st.st_mtim) == r.mtime_ns && ns_of(st.st_ctim) == r.ctime_ns;
}

// Whether `path` names, in the agent's own view, the very file open at `fd` (whose status is
// `st`): a path seen through another mount namespace or a later rename may name another file, or
// none, here. A final symbolic link does not count.
bool path_names_file(platform::Fs& fs, std::string_view path, const struct stat& st) {
  if (path.empty() || path.front() != '/') return false;
  auto at = fs.lstat(std::string(path));
  return at && at->st_dev == st.st_dev && at->st_ino == st.st_ino;
}

using IndexPtr = std::shared_ptr<const ident::PackageIndex>;

// One examination: the run it belongs to and what it copied out of it.
class Examination {
 public:
  Examination(const Enforcement& state, const Enforcement::View& view)
      : state_(state),
        view_(view),
        fs_(*state.options().fs),
        clock_(*state.options().clock),
        os_allow_(state.options().os_allow),
        package_wait_ns_(state.options().package_wait_ns) {}

  // `status`: the descriptor's fstat when the caller has it.
  std::optional<ident::FileDescription>& description() { return description_; }
  Examined open_file(int fd, const exec::ExecFile& file, const RulePath& rule,
                     uint64_t hash_budget_ns, const struct stat* status = nullptr);

 private:
  IndexPtr newer_index(const ident::PackageDbStamp& now, uint64_t wait_ns, IndexPtr since);
  bool trusted_by_current_index(std::string_view path, const struct stat& st, const core::Md5& md5,
                                uint64_t wait_ns, const IndexPtr& judged_by);
  IndexPtr index_for(std::string_view path, const struct stat& st, uint64_t wait_ns);
  ExamOutcome contents(int fd, const exec::ExecFile& file, const struct stat& before,
                       bool os_exempt, bool want_md5, const IndexPtr& judged_by,
                       uint64_t hash_budget_ns);

  const Enforcement& state_;
  const Enforcement::View& view_;
  platform::Fs& fs_;
  platform::Clock& clock_;
  const bool os_allow_;
  const uint64_t package_wait_ns_;
  // What identification described of the contents.
  std::optional<ident::FileDescription> description_;
};

// The first index the supervision loop publishes after `since` that was built from dpkg's
// database as it is now (`now`), or the newest published within `wait_ns` when dpkg goes on
// changing it; `since` when nothing newer comes in time. Polls the enforcement for it, taking
// its lock only to copy the pointer.
IndexPtr Examination::newer_index(const ident::PackageDbStamp& now, uint64_t wait_ns,
                                  IndexPtr since) {
  constexpr uint64_t kPollNs = 10'000'000;
  const uint64_t until = clock_.monotonic_ns() + wait_ns;
  IndexPtr latest = std::move(since);
  while (clock_.monotonic_ns() < until) {
    clock_.sleep_ns(kPollNs);
    IndexPtr published = state_.packages();
    if (!published) return latest;
    if (published == latest) continue;
    latest = std::move(published);
    if (latest->stamp() == now) return latest;
  }
  return latest;
}

// Whether the contents whose MD5 is `md5` are dpkg's for `path` in an index built since dpkg last
// changed its database: `judged_by` when the database has not moved since it was built (then a
// mismatch is a local change), otherwise a newer index (newer_index) waited for within `wait_ns`.
bool Examination::trusted_by_current_index(std::string_view path, const struct stat& st,
                                           const core::Md5& md5, uint64_t wait_ns,
                                           const IndexPtr& judged_by) {
  const ident::PackageDbStamp now = ident::package_db_stamp(fs_, judged_by->root());
  if (now == judged_by->stamp()) return false;
  return newer_index(now, wait_ns, judged_by)->trusts(path, st.st_uid, st.st_mode, md5);
}

// The index to judge a root-only file outside the prefixes by, before its contents are read. A
// file the index does not name may be one dpkg has only just unpacked (a maintainer script runs
// what its package brought a moment ago): when dpkg's database moved since the index was built,
// the rebuild the supervision loop is making is waited for (within `wait_ns`) first, so that the
// file's MD5, if the new index names it, still comes from the one pass that hashes it.
IndexPtr Examination::index_for(std::string_view path, const struct stat& st, uint64_t wait_ns) {
  const IndexPtr& packages = view_.packages;
  if (!platform::root_only(st.st_uid, st.st_mode) || packages->wants(path, st.st_uid, st.st_mode)) {
    return packages;
  }
  const ident::PackageDbStamp now = ident::package_db_stamp(fs_, packages->root());
  if (now == packages->stamp()) return packages;
  return newer_index(now, wait_ns, packages);
}

// The file's status and contents against what the kernel saw at exec time. Contents the digest
// cache remembers are not read again; a digest is looked up only when the status already matches
// the exec's, so a remembered digest is always that of the contents the exec saw.
Examined Examination::open_file(int fd, const exec::ExecFile& file, const RulePath& rule,
                                uint64_t hash_budget_ns, const struct stat* status) {
  const std::string_view path = file.path;
  Result<struct stat> before = status != nullptr ? Result<struct stat>(*status) : fs_.fstat(fd);
  if (!before) return {Unjudgeable{}};
  if (static_cast<int64_t>(before->st_dev) != file.status.dev ||
      static_cast<uint64_t>(before->st_ino) != file.status.ino) {
    return {Unidentified{"image_changed"}};
  }
  Examined out;
  out.path_is_file = path_names_file(fs_, path, *before);
  const bool os_exempt =
      os_allow_ && out.path_is_file &&
      os_allowed(rule.text, before->st_uid, before->st_mode, state_.native_hook_active());
  // Package trust, for a file the prefix rule does not cover: only when the index names it, and
  // then its MD5 comes from the same pass as its SHA-256.
  IndexPtr judged_by = view_.packages;
  if (os_allow_ && out.path_is_file && !os_exempt && judged_by) {
    const uint64_t waited_from = clock_.monotonic_ns();
    judged_by = index_for(path, *before, std::min(package_wait_ns_, hash_budget_ns));
    // Time spent waiting for the index is time the hash no longer has.
    const uint64_t waited = clock_.monotonic_ns() - waited_from;
    hash_budget_ns = hash_budget_ns > waited ? hash_budget_ns - waited : 0;
  }
  const bool want_md5 = os_allow_ && out.path_is_file && !os_exempt && judged_by &&
                        judged_by->wants(path, before->st_uid, before->st_mode);
  out.outcome = contents(fd, file, *before, os_exempt, want_md5, judged_by, hash_budget_ns);
  // The host's own programs are never denied for want of a digest: that is what the exemption
  // is for.
  if (os_exempt && !std::holds_alternative<Identified>(out.outcome)) out.outcome = OsAllowed{};
  return out;
}

ExamOutcome Examination::contents(int fd, const exec::ExecFile& file, const struct stat& before,
                                  bool os_exempt, bool want_md5, const IndexPtr& judged_by,
                                  uint64_t hash_budget_ns) {
  const uint64_t start = clock_.monotonic_ns();
  ident::ReadPlan plan;
  plan.deadline_ns = start + hash_budget_ns;
  plan.rate = view_.hash_rate.get();
  plan.with_md5 = want_md5;
  plan.want_description = true;
  // Digests are looked up only when the status already matches the exec's, so a remembered
  // digest is always that of the contents the exec saw.
  if (as_at_exec(before, file.status)) plan.digests = view_.digests.get();
  auto read = ident::identify_open(fd, before, plan, fs_, clock_);
  if (!read) {
    if (read.error().kind() == ErrorKind::kTimedOut) return Unidentified{"hash_timeout"};
    return Unjudgeable{};
  }
  const struct stat& after = read->after;
  if (!as_at_exec(after, file.status)) return Unidentified{"image_changed"};
  description_ = std::move(read->description);
  const ident::Identity& id = read->identity;
  bool exempt = os_exempt;
  if (want_md5 && id.md5) {
    exempt = judged_by->trusts(file.path, after.st_uid, after.st_mode, *id.md5);
    if (!exempt) {
      const uint64_t spent = clock_.monotonic_ns() - start;
      const uint64_t left = hash_budget_ns > spent ? hash_budget_ns - spent : 0;
      exempt = trusted_by_current_index(file.path, after, *id.md5, std::min(package_wait_ns_, left),
                                        judged_by);
    }
  }
  return Identified{id.sha256, exempt};
}

}  // namespace

bool os_allowed(std::string_view text, uint32_t uid, uint32_t mode, bool loaders) {
  if (loaders && platform::is_dynamic_loader(text)) {
    return platform::under_os_prefix(text) && platform::root_only(uid, mode);
  }
  return platform::is_platform_binary(text, uid, mode);
}

Examined examine(const exec::ExecRequest& request, const RulePath& rule, uint64_t hash_budget_ns,
                 const Enforcement& state, const Enforcement::View& view,
                 std::optional<ident::FileDescription>* description) {
  const exec::ExecFile& file = *request.file;
  if (file.path_truncated) return {Unidentified{"path_truncated"}, false};
  // Nothing on a file system a user serves is read: what its daemon gives the agent need not be
  // what it gives the exec, and a lookup of the path there would ask the daemon too. The path is
  // taken as the kernel gave it: on such a file system the daemon chooses what a name names.
  if (platform::MountTable* mounts = state.options().mounts;
      mounts != nullptr && file.status.dev != 0 &&
      mounts->user_served(static_cast<uint64_t>(file.status.dev))) {
    return {UserServed{}};
  }
  Examination examination(state, view);
  platform::Fs& fs = *state.options().fs;

  // The descriptor of the exec itself is the file that runs; the path may already name another.
  if (file.fd >= 0) {
    auto st = fs.fstat(file.fd);
    if (!st) return {Unjudgeable{}};
    // What opening the path for examination would refuse is unreadable here too.
    if (!S_ISREG(st->st_mode)) return {Unidentified{"unreadable"}};
    Examined out = examination.open_file(file.fd, file, rule, hash_budget_ns, &*st);
    if (description != nullptr) *description = std::move(examination.description());
    return out;
  }

  auto opened = connector::open_regular(fs, file.path);
  if (!opened || !*opened) return {Unidentified{"unreadable"}};
  platform::UniqueFd held = std::move(**opened);
  return examination.open_file(held.get(), file, rule, hash_budget_ns);
  // `held` closes here, on every path on which it was opened.
}

}  // namespace tervak::enforce
