// How tervak-fuse-fixture comes to serve a mount that belongs to an ordinary user, the way such a
// user gets one: fusermount3, the set-user-ID helper, opens /dev/fuse and mounts it nosuid,nodev
// with user_id and group_id naming the user, and hands the descriptor to the user's daemon.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tervak::fuse_fixture {

struct MountRequest {
  std::string point;  // an absolute path without links
  bool allow_other = false;
  // Set when started as root: mount for this user and group, then become them.
  std::optional<std::pair<uid_t, gid_t>> as;
};

// Mounts and returns the /dev/fuse descriptor to serve; a failure ends the process with its
// reason on standard error.
//
// Without `as` the caller is the user: fusermount3 mounts (allow_other then needs
// user_allow_other in /etc/fuse.conf, as for anyone). With `as`, root makes the same mount
// itself, so allow_other needs no host-wide setting, and forks: the child returns as the user
// (groups dropped, no capabilities left), dying with its parent; the parent never returns. It
// stays root only to forward SIGTERM, SIGINT, SIGHUP and SIGUSR1 to the child, and when the
// child has ended, for whatever reason, to detach the mount and exit with the child's status.
// REQUIRES: no other thread yet, and the signals above not yet handled.
int mount_for_user(const MountRequest& request);

// Undoes mount_for_user's mount before the server exits: fusermount3 -u for the user's own
// mount, nothing under `as` (root's parent does it).
void unmount_for_user(const MountRequest& request);

}  // namespace tervak::fuse_fixture
