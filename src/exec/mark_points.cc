/*
 * Turns mount table text into the list of file systems to mark. Each mount is reduced to a line
 * with its device and whether programs can run from it, then filtered by scope and cut to one
 * entry per device. The kernel's own list of marks is parsed into the same "major:minor" form, so
 * the two can be compared as strings to find what still lacks a mark. The functions keep no state;
 * the record of failed marks belongs to the caller, who adds to it.
 */
#include "exec/mark_points.h"

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/mount_table.h"

namespace tervak::exec {

namespace {

// File systems that hold no programs of their own.
bool pseudo_fs(std::string_view type) {
  // Names are compared whole, so listing "devtmpfs" leaves "tmpfs" out of the set, and a tmpfs
  // mount still counts as able to hold programs.
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",     "devpts",    "cgroup",      "cgroup2",  "securityfs",
      "debugfs",    "tracefs",   "pstore",    "bpf",         "configfs", "fusectl",
      "mqueue",     "hugetlbfs", "autofs",    "binfmt_misc", "efivarfs", "nsfs",
      "rpc_pipefs", "devtmpfs",  "selinuxfs", "pipefs",      "sockfs",
  };
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

}  // namespace

// The type of the file system mounted last at `point`, from mountinfo text; empty when none is.
std::string type_of_mount(std::string_view mountinfo, std::string_view point) {
  std::string type;
  for (const platform::MountEntry& e : platform::parse_mountinfo(mountinfo)) {
    // No break on a match: a later mount at the same point overrides an earlier one.
    if (e.mount_point == point) type = e.fs_type;
  }
  return type;
}

std::vector<std::string> split_mount_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t colon = text.find(':');
    // With no colon left, the count is npos and the item is the rest of the text. "/a::/b" gives
    // "/a" and "/b".
    std::string_view item = text.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

namespace {

// One line of mountinfo, as far as marking needs it.
struct MountLine {
  std::string mount_id;
  std::string device;
  std::string point;
  std::string type;
  bool exec_capable = false;  // not a pseudo file system, not mounted noexec
};

std::vector<MountLine> mount_lines(std::string_view mountinfo) {
  std::vector<MountLine> out;
  for (platform::MountEntry& e : platform::parse_mountinfo(mountinfo)) {
    // Worked out before the entry's strings are moved from below.
    const bool exec_capable =
        !pseudo_fs(e.fs_type) && !platform::has_mount_option(e.mount_options, "noexec");
    out.push_back({std::move(e.mount_id), fmt::format("{}:{}", major(e.dev), minor(e.dev)),
                   std::move(e.mount_point), std::move(e.fs_type), exec_capable});
  }
  return out;
}

}  // namespace

// kLocal and kStallable are exact complements, so a type falls to one of the two and never to
// both.
bool in_scope(MarkScope scope, std::string_view type) {
  switch (scope) {
    case MarkScope::kEvery:
      return true;
    case MarkScope::kLocal:
      return !platform::stallable_fs(type);
    case MarkScope::kStallable:
      return platform::stallable_fs(type);
  }
  return true;
}

std::vector<MountedFs> exec_file_systems(std::string_view mountinfo, MarkScope scope) {
  std::vector<MountedFs> out;
  std::set<std::string> devices;
  for (MountLine& m : mount_lines(mountinfo)) {
    // The insert must come last: a noexec mount seen first would otherwise claim the device and
    // hide a later mount of it that does allow programs.
    if (!m.exec_capable || !in_scope(scope, m.type) || !devices.insert(m.device).second) continue;
    out.push_back({std::move(m.device), std::move(m.mount_id), std::move(m.point)});
  }
  return out;
}

std::vector<std::string> default_mark_points(std::string_view mountinfo, MarkScope scope) {
  std::vector<std::string> out;
  for (MountedFs& fs : exec_file_systems(mountinfo, scope)) out.push_back(std::move(fs.point));
  return out;
}

std::set<std::string> marked_devices(std::string_view fdinfo) {
  // "fanotify sdev:<hex> mflags:..." for each superblock mark; the device in the kernel's own
  // encoding, 12 bits of major above 20 of minor.
  constexpr std::string_view kSuperblockMark = "fanotify sdev:";
  std::set<std::string> out;
  std::istringstream in{std::string(fdinfo)};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kSuperblockMark)) continue;
    // When no space follows the number, find gives npos and the oversized count makes substr take
    // the rest of the line.
    const std::string hex = line.substr(
        kSuperblockMark.size(), line.find(' ', kSuperblockMark.size()) - kSuperblockMark.size());
    char* end = nullptr;
    const unsigned long long dev = std::strtoull(hex.c_str(), &end, 16);
    // Skips a line whose number is missing or has stray characters after it, rather than reporting
    // a wrong device as marked.
    if (hex.empty() || end != hex.c_str() + hex.size()) continue;
    // For example, 800001 in hex gives 8 above the low 20 bits and 1 within them: "8:1".
    out.insert(fmt::format("{}:{}", dev >> 20, dev & 0xfffff));
  }
  return out;
}

std::vector<MountedFs> marks_to_make(std::string_view mountinfo,
                                     const std::set<std::string>& marked,
                                     std::map<std::string, std::string>& unmarkable,
                                     MarkScope scope) {
  const std::vector<MountLine> lines = mount_lines(mountinfo);
  // Checked against all mounts, not just the exec-capable ones, and on both device and mount id. A
  // failure recorded for "0:50" through mount 31 is dropped once "0:50" appears only as mount 40,
  // so the device is offered again below.
  std::erase_if(unmarkable, [&](const auto& entry) {
    return std::none_of(lines.begin(), lines.end(), [&](const MountLine& m) {
      return m.device == entry.first && m.mount_id == entry.second;
    });
  });
  std::vector<MountedFs> out;
  for (MountedFs& fs : exec_file_systems(mountinfo, scope)) {
    if (marked.contains(fs.device) || unmarkable.contains(fs.device)) continue;
    out.push_back(std::move(fs));
  }
  return out;
}

}  // namespace tervak::exec
