// Which file systems a fanotify group marks, from the mount table's text and the kernel's list of
// the group's marks: the exec-capable file systems, told apart by device, split by who can stall
// them. Pure: the client reads the texts and makes the marks.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::exec {

// Which of the file systems to mark. An exec on a file system another party can stall (a FUSE
// daemon, a network server: platform::stallable_fs) may hold whatever reads it, so the agent
// watches those through a group of their own, whose threads no local exec waits behind.
enum class MarkScope {
  kEvery,      // every file system
  kLocal,      // all but the stallable ones
  kStallable,  // the stallable ones only
};

// A file system as the mount table shows it through one of its mounts: its device ("major:minor",
// as mountinfo writes it), that mount's id and its mount point.
struct MountedFs {
  std::string device;
  std::string mount_id;
  std::string point;
  bool operator==(const MountedFs&) const = default;
};

// The file systems of the text of /proc/self/mountinfo that can hold programs: one per device that
// has a mount without "noexec" and is not a pseudo file system, through its first such mount.
// Only those `scope` takes.
std::vector<MountedFs> exec_file_systems(std::string_view mountinfo,
                                         MarkScope scope = MarkScope::kEvery);

// Whether `scope` takes a file system of type `type`.
bool in_scope(MarkScope scope, std::string_view type);

// What `subscribe` marks by default: the mount points of exec_file_systems.
std::vector<std::string> default_mark_points(std::string_view mountinfo,
                                             MarkScope scope = MarkScope::kEvery);

// The devices of the file systems a group has marked whole, from the kernel's list of its marks
// (the text of /proc/self/fdinfo/<group>). A file system that is gone took its mark with it, and
// no two live file systems share a device number, so a device listed here is marked as mounted
// now, whatever was mounted under its number before.
std::set<std::string> marked_devices(std::string_view fdinfo);

// What the mount watcher marks when the mount table has changed: each of exec_file_systems whose
// device is not in `marked` (marked_devices), so a device number seen again after an unmount (the
// anonymous numbers of tmpfs and FUSE are reused at once) is marked again. A device whose mark
// failed is not tried again while the mount it was tried through is in the table (`unmarkable`:
// device to that mount's id); entries whose mount is gone are dropped here.
std::vector<MountedFs> marks_to_make(std::string_view mountinfo,
                                     const std::set<std::string>& marked,
                                     std::map<std::string, std::string>& unmarkable,
                                     MarkScope scope = MarkScope::kEvery);

// The colon-separated list of TERVAK_FANOTIFY_MOUNTS, empty entries dropped.
std::vector<std::string> split_mount_list(std::string_view text);

// The type of the file system mounted last at `point`, from mountinfo text; empty when none is.
std::string type_of_mount(std::string_view mountinfo, std::string_view point);

}  // namespace tervak::exec
