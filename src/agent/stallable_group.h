// The agent's second exec group: the file systems whose opens and reads another party can hold
// up (a FUSE daemon, often an ordinary user's; a network file system's server). Their execs are
// read, answered and timed out by an authoriser of their own (its own reader, guard, workers,
// closer and late queue), so nothing such a party does can hold an exec from a local file system,
// a worker slot, a lock or the watchdog's heartbeat, which comes from the local group alone.
//
// While nothing is enforced (the run only observes, or the policy in force audits or observes),
// the group watches through notification events: under a permission event the kernel denies an
// exec whose file it cannot open for the agent (a user's FUSE mount without allow_other), and an
// observing agent must never make an exec fail. Under enforcement it watches through permission
// events. `follow` moves it between the two as the mode changes.
//
// Called from the one thread that runs the enforce command.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "exec/authoriser.h"
#include "exec/decider.h"
#include "exec/fanotify.h"
#include "exec/source.h"

namespace tervak::agent {

class StallableGroup {
 public:
  // Makes the group's source for a mode: a new group, or the one given (a group a previous image
  // of the agent handed over, handover.h).
  using Factory = std::function<exec::ClientResult(exec::ExecAuthClient::Handler,
                                                   exec::FanotifyMode, std::optional<int>)>;

  // `decider` must outlive the group. `handed`: the group a previous image watched with, taken
  // over by the first `follow` that wants its mode, and otherwise closed once a new group
  // watches (its execs then go the way of a closed group's: allowed).
  StallableGroup(exec::ExecDecider& decider, Factory factory,
                 std::optional<int> handed = std::nullopt,
                 std::optional<exec::FanotifyMode> handed_mode = std::nullopt)
      : decider_(decider),
        factory_(std::move(factory)),
        handed_(handed),
        handed_mode_(handed_mode) {}
  ~StallableGroup() {
    (void)stop();
    if (handed_) ::close(*handed_);
  }
  StallableGroup(const StallableGroup&) = delete;
  StallableGroup& operator=(const StallableGroup&) = delete;

  // Watches in the mode `observing` asks for: starts the group the first time, and when the mode
  // changes starts the new one before stopping the old, so no exec passes unwatched in between.
  // A start that fails leaves the previous group (if any) watching; it is warned about once and
  // tried again at the next call.
  void follow(bool observing);
  // Whether a group watches, and how.
  std::optional<exec::FanotifyMode> mode() const { return mode_; }
  // The group's failure, once its delivery has ended for good.
  std::optional<Error> failure() const;
  // Stops the group; true when everything in flight drained. Work that did not drain (a worker
  // stuck on a file system that never answers) keeps its authoriser alive until the process
  // exits, and with it the decider.
  bool stop();
  // Hands the group over to a new image (exec::Authoriser::hand_over): its descriptor, or
  // nothing when no group watches or it could not be handed over (then it is stopped).
  std::optional<int> hand_over();

 private:
  exec::ExecDecider& decider_;
  Factory factory_;
  std::unique_ptr<exec::Authoriser> authoriser_;
  std::optional<exec::FanotifyMode> mode_;
  std::optional<int> handed_;
  std::optional<exec::FanotifyMode> handed_mode_;
  std::string last_warning_;
};

}  // namespace tervak::agent
