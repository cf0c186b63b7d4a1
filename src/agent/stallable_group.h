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
  // Makes the group's source for a mode.
  using Factory =
      std::function<exec::ClientResult(exec::ExecAuthClient::Handler, exec::FanotifyMode)>;

  // `decider` must outlive the group.
  StallableGroup(exec::ExecDecider& decider, Factory factory)
      : decider_(decider), factory_(std::move(factory)) {}
  ~StallableGroup() { (void)stop(); }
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

 private:
  exec::ExecDecider& decider_;
  Factory factory_;
  std::unique_ptr<exec::Authoriser> authoriser_;
  std::optional<exec::FanotifyMode> mode_;
  std::string last_warning_;
};

}  // namespace tervak::agent
