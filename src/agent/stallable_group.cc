#include "agent/stallable_group.h"

#include <unistd.h>

#include "agent/enforce.h"
#include "agent/judge.h"
#include "platform/diag.h"

namespace tervak::agent {

namespace {

// An authoriser that could not drain is left to the process's exit, never destroyed under its
// running work.
bool stop_and_let_go(std::unique_ptr<exec::Authoriser> authoriser) {
  if (!authoriser) return true;
  const bool drained = authoriser->stop();
  if (!drained) (void)authoriser.release();
  return drained;
}

}  // namespace

void StallableGroup::follow(bool observing) {
  const exec::FanotifyMode want =
      observing ? exec::FanotifyMode::kNotify : exec::FanotifyMode::kAuthorise;
  if (mode_ == want) return;
  auto next = std::make_unique<exec::Authoriser>(decider_);
  const std::optional<int> adopt = handed_mode_ == want ? handed_ : std::nullopt;
  auto started = next->start([this, want, adopt](exec::ExecAuthClient::Handler handler) {
    // The handed group is the factory's from the call on, taken over or closed.
    if (adopt) handed_.reset();
    return factory_(std::move(handler), want, adopt);
  });
  if (!started) {
    const std::string text(start_failure_text(started.error()));
    if (text != last_warning_) {
      diag::warn(kEnforcerLogTarget,
                 "cannot watch the file systems users or servers can stall; their execs are "
                 "not judged",
                 {{"error", text}, {"code", static_cast<int>(started.error())}});
      last_warning_ = text;
    }
    (void)stop_and_let_go(std::move(next));
    return;
  }
  last_warning_.clear();
  // A handed group of the other mode goes once the new one watches; the kernel allows what it
  // held.
  if (handed_) ::close(*std::exchange(handed_, std::nullopt));
  std::unique_ptr<exec::Authoriser> old = std::exchange(authoriser_, std::move(next));
  const bool first = !mode_;
  mode_ = want;
  (void)stop_and_let_go(std::move(old));
  diag::info(kEnforcerLogTarget,
             first ? "watching the file systems users or servers can stall"
                   : "the file systems users or servers can stall change how they are watched",
             {{"events", observing ? "notification (nothing held)" : "permission"}});
}

std::optional<Error> StallableGroup::failure() const {
  return authoriser_ ? authoriser_->failure() : std::nullopt;
}

std::optional<int> StallableGroup::hand_over() {
  if (!authoriser_) return std::nullopt;
  auto handed = authoriser_->hand_over();
  if (!handed) {
    diag::warn(kEnforcerLogTarget,
               "cannot hand over the group of the file systems users or servers can stall; the "
               "new image watches them anew",
               {{"error", handed.error().one_line()}});
    (void)stop();
    return std::nullopt;
  }
  if (!handed->drained) (void)authoriser_.release();
  authoriser_.reset();
  mode_.reset();
  return handed->fd;
}

bool StallableGroup::stop() {
  mode_.reset();
  return stop_and_let_go(std::move(authoriser_));
}

}  // namespace tervak::agent
