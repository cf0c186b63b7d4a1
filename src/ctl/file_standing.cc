#include "ctl/file_standing.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "core/engine.h"

namespace tervak::ctl {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileStanding needs(std::string reason) {
  return FileStanding{Standing::kNeedsDecision, std::move(reason)};
}

// Why a directory or file with status `st` could be changed by someone other than root, or
// nothing when it cannot. `what` names it in the reason.
std::optional<std::string> writable_by_others(const FsView& view, const struct stat& st,
                                              std::string_view what) {
  if (st.st_uid != view.root_uid)
    return fmt::format("{} is owned by uid {}, not root", what, st.st_uid);
  if ((st.st_mode & 022) != 0) {
    return fmt::format("{} is writable by group or others (mode {:04o})", what, st.st_mode & 07777);
  }
  return std::nullopt;
}

// The reason an openat of `shown` failed: gone, a link (ELOOP under O_NOFOLLOW) or a file where
// a directory was needed, or the OS's own words.
std::string open_failure(const Error& e, std::string_view shown) {
  switch (e.os_errno()) {
    case ENOENT:
      return "it no longer exists";
    case ELOOP:
    case ENOTDIR:
      return fmt::format("{} is a symbolic link or not a directory", shown);
    default:
      return fmt::format("{} cannot be examined: {}", shown, e.one_line());
  }
}

// The file system as the exemption sees it: files of the view's `root_uid` shown as root's, so
// a test tree owned by the test's account means what a root-owned tree means on a host. Only
// built when `root_uid` is not root already.
class RootOwnedView final : public platform::ForwardingFs {
 public:
  RootOwnedView(platform::Fs& base, uid_t root_uid) : ForwardingFs(base), root_uid_(root_uid) {}
  Result<struct stat> fstat(int fd) override {
    auto st = ForwardingFs::fstat(fd);
    if (st && st->st_uid == root_uid_) st->st_uid = 0;
    return st;
  }

 private:
  const uid_t root_uid_;
};

constexpr char kPrefixExempt[] = "the operating system's own: the agent lets it run without a rule";
constexpr char kPackageExempt[] =
    "installed by a package, unmodified: the agent lets it run without a rule";

}  // namespace

std::optional<std::string_view> user_writable_place(std::string_view path) {
  for (std::string_view place : kUserWritablePlaces) {
    if (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/') {
      return place;
    }
  }
  return std::nullopt;
}

Result<ident::ExemptionCheck> exempt_from_learning(const FsView& view, int fd,
                                                   std::string_view path) {
  static const ident::PackageIndex kNoPackages;
  const ident::PackageIndex& packages = view.packages ? *view.packages : kNoPackages;
  if (view.root_uid == 0) return ident::check_os_exemption_fd(view.fs, fd, path, packages);
  RootOwnedView as_root(view.fs, view.root_uid);
  return ident::check_os_exemption_fd(as_root, fd, path, packages);
}

FileStanding file_standing(const FsView& view, std::string_view path, const core::Sha256& digest) {
  if (auto place = user_writable_place(path)) {
    return needs(fmt::format("it lives in {}, a temporary or user-writable place", *place));
  }
  if (!path.starts_with('/') || !core::is_canonical_path(path) || path.size() < 2) {
    return needs("its path is not a canonical absolute path");
  }
  platform::Fs& fs = view.fs;
  auto root = fs.open(view.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return needs(fmt::format("/ cannot be examined: {}", root.error().one_line()));
  platform::UniqueFd dir(fs, *root);

  // Each directory is opened through its parent's descriptor, so what is checked is what the
  // next step is resolved in; a name swapped for a link on the way fails the no-follow open.
  std::string shown = "/";
  size_t at = 1;
  for (;;) {
    auto st = fs.fstat(dir.get());
    if (!st) return needs(fmt::format("{} cannot be examined: {}", shown, st.error().one_line()));
    if (auto why = writable_by_others(view, *st, "directory " + shown)) return needs(*why);
    const size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) break;
    const std::string name(path.substr(at, slash - at));
    shown = std::string(path.substr(0, slash));
    auto next = fs.openat({dir.get(), shown}, name, kDirFlags);
    if (!next) return needs(open_failure(next.error(), "directory " + shown));
    dir = platform::UniqueFd(fs, *next);
    at = slash + 1;
  }

  const std::string name(path.substr(at));
  auto opened = fs.openat({dir.get(), shown}, name, kFileFlags);
  if (!opened) return needs(open_failure(opened.error(), "the file"));
  platform::UniqueFd file(fs, *opened);
  auto st = fs.fstat(file.get());
  if (!st) return needs(fmt::format("the file cannot be examined: {}", st.error().one_line()));
  if (!S_ISREG(st->st_mode)) return needs("it is not a regular file");
  if (auto why = writable_by_others(view, *st, "the file")) return needs(*why);

  // One read of the contents answers both questions: exempt, and if not, unchanged since it ran.
  auto check = exempt_from_learning(view, file.get(), path);
  if (!check) return needs(fmt::format("the file cannot be read: {}", check.error().one_line()));
  switch (check->exemption) {
    case ident::OsExemption::kPrefix:
      return FileStanding{Standing::kExempt, kPrefixExempt, check->exemption};
    case ident::OsExemption::kPackage:
      return FileStanding{Standing::kExempt, kPackageExempt, check->exemption};
    case ident::OsExemption::kNone:
      break;
  }
  if (check->sha256 != digest) return needs("its content no longer matches the recorded SHA-256");
  return FileStanding{Standing::kDraft, ""};
}

}  // namespace tervak::ctl
