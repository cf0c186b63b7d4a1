#include "agent/native_code_start.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "exec/fanotify.h"
#include "platform/mount_table.h"

namespace tervak::agent {

namespace {

Result<std::string> read_text(platform::Fs& fs, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY | O_CLOEXEC));
  platform::UniqueFd owned(fs, fd);
  std::string text;
  std::array<std::byte, 65536> buf{};
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(size_t n, fs.read(fd, buf));
    if (n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// The file systems the exec listener marks, as the agent's mount table names them: every one, or
// those mounted on the points of `marks`.
std::vector<platform::MountEntry> marked_mounts(platform::Fs& fs, const char* marks) {
  auto text = read_text(fs, "/proc/self/mountinfo");
  if (!text) return {};
  std::vector<platform::MountEntry> all = platform::parse_mountinfo(*text);
  if (marks == nullptr || exec::split_mount_list(marks).empty()) return all;
  const std::vector<std::string> points = exec::split_mount_list(marks);
  std::vector<platform::MountEntry> chosen;
  for (platform::MountEntry& m : all) {
    if (std::find(points.begin(), points.end(), m.mount_point) != points.end()) {
      chosen.push_back(std::move(m));
    }
  }
  return chosen;
}

// With every file system marked, those mounted later are marked as they appear: the mount table
// is read again whenever the kernel says it changed (a poll of the open mountinfo reports each
// mount and unmount since the previous poll).
enforce::NativeCodeWatch::MountsChanged follow_mounts(platform::Fs& fs) {
  auto fd = std::make_shared<platform::UniqueFd>(
      platform::UniqueFd::without_fs(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)));
  if (fd->get() < 0) return {};
  return [fd, &fs]() -> std::optional<std::vector<enforce::MarkedFs>> {
    struct pollfd p {
      .fd = fd->get(), .events = POLLPRI, .revents = 0
    };
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLPRI | POLLERR)) == 0) return std::nullopt;
    return enforce::marked_file_systems(marked_mounts(fs, nullptr));
  };
}

}  // namespace

NativeCodeRun start_native_code(const enforce::Enforcement& state, const NativeCodeSeam& seam,
                                const char* marks, exec::IgnoreMarks* ignore_marks) {
  NativeCodeRun run;
  run.found.lsm_list = seam.lsm_list();
  run.found.built = seam.built;
  if (!seam.built) return run;
  const hook::HookScope scope = seam.scope();
  const bool some_marks = marks != nullptr && !exec::split_mount_list(marks).empty();
  if (some_marks && !scope.cgroup) {
    run.found.skipped =
        "TERVAK_FANOTIFY_MOUNTS marks only some file systems, and the hook would refuse native "
        "code from every other one; set TERVAK_HOOK_CGROUP to narrow it to one cgroup";
    return run;
  }
  const std::optional<enforce::Enforcement::View> view = state.view();
  const bool enforcing =
      view && !state.options().observe && view->policy->doc().mode == core::Mode::kEnforce;
  run.found.tried = true;
  auto maps = seam.load(scope, enforcing);
  if (!maps) {
    run.found.load_error = maps.error().one_line();
    return run;
  }
  run.watch = std::make_unique<enforce::NativeCodeWatch>(
      state, std::move(*maps),
      some_marks ? enforce::NativeCodeWatch::MountsChanged{} : follow_mounts(*seam.fs),
      ignore_marks);
  // A file system left out of the map runs no native code: a failure to mark one is reported.
  if (auto marked = run.watch->native_code().mark(
          enforce::marked_file_systems(marked_mounts(*seam.fs, marks)));
      !marked) {
    run.found.load_error = marked.error().context("mark the file systems for the hook").one_line();
    run.watch.reset();
    return run;
  }
  run.watch->start();
  return run;
}

}  // namespace tervak::agent
