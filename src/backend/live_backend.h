// The real-time source of `watch` on Linux: program starts observed through the exec-authorisation
// layer in notification mode (nothing is held, nothing is blocked), handed from the client's
// delivery thread to the caller's thread through a bounded queue, and fed to the pipeline there.
// Runs until a stop signal (STOP), the pipeline asks to stop, or an error occurs.
#pragma once

#include <cstddef>
#include <string>

#include "backend/backend.h"
#include "exec/source.h"

namespace tervak::backend {

// Observations waiting for the pipeline at most. A full queue holds the delivery thread, so the
// kernel's own queue absorbs a burst (and counts what it has to drop) instead of us losing
// observations silently.
inline constexpr size_t kLiveQueueCapacity = 4096;

class LiveBackend final : public EnforcementBackend {
 public:
  // `factory` creates the notification client; production passes the fanotify one.
  LiveBackend(std::string name, exec::ClientFactory factory);
  std::string name() const override { return name_; }
  bool available() const override { return true; }
  // Installs the stop-signal handlers, subscribes, and feeds the pipeline on this thread.
  Result<void> observe(const Pipeline& pipeline) override;

 private:
  std::string name_;
  exec::ClientFactory factory_;
};

// The factory of the fanotify client in notification mode.
exec::ClientFactory fanotify_notify_factory();

}  // namespace tervak::backend
