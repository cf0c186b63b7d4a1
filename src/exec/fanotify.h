// The exec-authorisation source on Linux: a fanotify group of the content class with exec
// permission marks. The kernel holds each exec of a marked file until the group answers; the
// event's descriptor is the file being executed, and it gives the message's path (through
// /proc/self/fd) and status.
//
// What the kernel does not give, the client adds on arrival:
// - a deadline, `kFanotifyDeadlineNs` from arrival (the kernel would wait for ever). A watchdog on
//   the delivery thread answers allow any message still unanswered at its deadline, so no exec
//   is held longer whatever the handler does;
// - a sequence number; each queue-overflow event skips one, so the gap counts execs the kernel
//   let through without asking;
// - the script split: a file that begins with "#!" arrives as a script message (script set,
//   target absent); its interpreter is opened for exec next and arrives as a message of its own;
// Code-signing fields and team ids are empty: Linux has none.
//
// An exec whose file the kernel cannot open for the group (a file system that refuses the agent,
// as a FUSE daemon may; a file gone meanwhile) is denied by the kernel itself, and that is its one
// answer. It arrives flagged `denied_unopenable`, with no descriptor and no path, to be recorded;
// the failure of one such open never ends the client. Kernels with FAN_REPORT_FD_ERROR say so in
// the event (with the pid); older ones only as the error of the read that meets it, so the client
// reads one event at a time there.
//
// What is marked, always whole file systems (an exec from any mount of one, in any mount
// namespace, is seen): those of the mount points listed colon-separated in TERVAK_FANOTIFY_MOUNTS
// (each must be a mount point), otherwise every mounted file system that can hold executables
// (from /proc/self/mountinfo, pseudo and noexec-only file systems skipped), and then each one
// mounted later, as the mount table changes: whatever the table holds that the kernel lists no
// mark of this group on (a device number freed by an unmount and given to the next mount is a
// file system of its own). A file system that exists only inside another mount namespace (a user
// namespace's own tmpfs) appears in no table this agent reads.
//
// A group of the stallable scope reads nothing of an exec's file itself: its status comes from
// what the kernel has cached (no round trip to the daemon or server), there is no script split
// (an interpreter's own exec arrives as an event of its own) and no loader is looked up. Its
// deadlines are kept by a guard thread of its own, since the kernel opens each event's file
// inside the reader's `read()`, where a FUSE daemon can hold it; when that open has been held past
// the deadline, the guard aborts each FUSE connection that is not root's and has a request
// waiting (/sys/fs/fuse/connections/N/abort), which fails the open, so the kernel denies that exec.
//
// A muted process's execs are answered allow on the delivery thread and never reach the
// handler. Closing the group (destroying the client, or the process dying) makes the kernel allow
// every exec still waiting, so a killed agent leaves no exec hanging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exec/fanotify_calls.h"
#include "exec/mark_points.h"
#include "exec/source.h"

namespace tervak::exec {

// How long an exec may wait for its answer. The authoriser splits it: admission waits for a worker
// at most half of what lies beyond a 2-second reserve (1.5 s here), a worker judges only with at
// least 1 s left, and hashing takes at most half of what is left. Five seconds lets a worker hash
// a binary of a few hundred megabytes on ordinary storage and still answer in time, while an exec
// that cannot be judged is held no longer than a user would tolerate.
inline constexpr uint64_t kFanotifyDeadlineNs = 5'000'000'000;

// Messages from this source carry sequence numbers and scripts, no validation category.
inline constexpr uint32_t kFanotifyMessageVersion = kVersionSequence;

enum class FanotifyMode {
  kAuthorise,  // permission events: every exec waits for the answer
  kNotify,     // notification events: nothing is held, answers are ignored
};

struct FanotifyOptions {
  FanotifyMode mode = FanotifyMode::kAuthorise;
  MarkScope scope = MarkScope::kEvery;
  // Mount points to mark; absent: TERVAK_FANOTIFY_MOUNTS, or every exec-capable file system.
  std::optional<std::vector<std::string>> mounts;
  uint64_t deadline_ns = kFanotifyDeadlineNs;
  // The kernel's calls; absent: the running kernel's. Must outlive the client.
  FanotifyCalls* kernel = nullptr;
  // A group to take over rather than create: one a previous image of the agent kept open across
  // its exec (agent/handover.h), with its marks and the execs queued on it. Its class must be the
  // mode's. It is the client's from the call on: a failure to take it over closes it.
  std::optional<int> group;
};

// Creates the group (with FAN_REPORT_FD_ERROR where the kernel has it) and starts the delivery
// thread. Failures of the group's creation map: EPERM to kNotPrivileged, EINVAL and ENOSYS (no
// permission events in this kernel) to kInvalidArgument, EMFILE to kTooManyClients, anything else
// to kInternal. A failed mark shows as a failed `subscribe`. The delivery thread fails for good
// (`failure`) only when the group itself does.
ClientResult new_fanotify_client(ExecAuthClient::Handler handler, FanotifyOptions options = {});

// The mode a group was created for (its class, as the kernel lists it in the group's fdinfo), and
// whether it reports failed opens as events (FAN_REPORT_FD_ERROR). kInvalidInput when `fd` is not
// a fanotify group.
struct GroupFlags {
  FanotifyMode mode = FanotifyMode::kAuthorise;
  bool fd_errors = false;
};
Result<GroupFlags> group_flags(FanotifyCalls& kernel, int fd);

// Has `group` let the execs of the file open at `file_fd` (that inode, wherever it is reached
// from) through without asking: an ignore mark, for the moment no reader answers the group (an
// image of the agent executing its successor). The kernel drops it when the file is modified.
Result<void> ignore_execs_of(FanotifyCalls& kernel, int group, int file_fd);
// Takes every inode mark off `group` (the ignore marks above among them); its file-system marks
// stay.
Result<void> drop_inode_marks(FanotifyCalls& kernel, int group);

}  // namespace tervak::exec
