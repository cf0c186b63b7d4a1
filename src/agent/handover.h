// The upgrade handover. A stop and a start leave a window in which every exec runs unjudged; a
// planned restart (the package's upgrade, `systemctl reload`) must not. On SIGHUP the running
// image stops reading its exec groups, judges and answers every exec it has read, and executes
// the agent's binary as installed now with the groups' descriptors kept open across the exec. The
// kernel holds each exec raised meanwhile in the groups' queues (their marks stay in place), and
// the new image reads on from there. Under the service manager the old image says RELOADING=1 and
// the new one READY=1 once it reads.
//
// What makes it sound:
// - the old image's own exec raises permission events for the new binary and for its loader while
//   nobody reads: ignore marks on those two inodes are in place before the exec, and the new image
//   takes every inode mark off first thing, before anything else it does;
// - a new image that dies before it reads takes the descriptors with it, and the kernel allows
//   what they held, as after any crash: the host is left unjudged, never locked;
// - the new image inherits the old one's system-call filter, capabilities and namespaces, so a
//   unit whose sandbox changed still needs a real restart (the package's scripts tell which);
// - an exec that fails leaves the old image with nothing to read: it ends with an error, and the
//   service manager starts a new agent, as after any failure.
// The kernel hook of native code is not handed over: its links close with the exec, and the new
// image loads it again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "exec/fanotify.h"
#include "exec/fanotify_calls.h"
#include "platform/fs.h"

namespace tervak::agent {

// The environment variable that tells the new image what it was handed.
inline constexpr char kHandoverEnv[] = "TERVAK_HANDOVER";

struct Handover {
  // The local file systems' exec group (permission events).
  std::optional<int> local;
  // The group of the file systems another party can stall, in whichever mode it watched.
  std::optional<int> stallable;
  // vm.memfd_noexec as it was before the first image of the run raised it, to be given back at
  // the last image's stop.
  std::optional<int> memfd_was;
  // The mode the stallable group watched in, as `take_handover` found it (not in the text: the
  // group itself says).
  std::optional<exec::FanotifyMode> stallable_mode;
  bool operator==(const Handover&) const = default;
};

// "local=3 stallable=4 memfd=0": a word for each field that is set.
std::string handover_text(const Handover& handover);
// The text above; kInvalidInput for anything else (an unknown word, a number out of range).
Result<Handover> parse_handover(std::string_view text);

// What a previous image handed to this one, from the environment, which then no longer names it
// (no program the agent runs inherits it): each descriptor checked to be a fanotify group (and the
// stallable group's mode read), and each group's inode marks (the ignore marks of the old image's
// exec) taken off at once. nullopt when this image started afresh.
Result<std::optional<Handover>> take_handover(exec::FanotifyCalls& kernel);

// The image to execute: the agent's binary as installed now (where this process's own image was
// installed from), opened once, not through a symbolic link, and vetted on the descriptor (a
// regular file of root's that only root may write, executable); and the loader it names, which
// the kernel opens during the exec.
struct NextImage {
  std::string path;
  platform::UniqueFd binary;
  // Not valid for a statically linked binary.
  platform::UniqueFd loader;
};
Result<std::unique_ptr<NextImage>> open_next_image();

// Executes `next` with this process's arguments and `handover` in its environment, after ignore
// marks for its binary and loader on the local group. The handed descriptors must be open across
// an exec. Stop signals are held back from the exec until the new image catches them. Returns
// only when the exec failed, with the ignore marks taken off again.
Error exec_next_image(exec::FanotifyCalls& kernel, const NextImage& next, const Handover& handover);

}  // namespace tervak::agent
