#include "platform/stop_signal.h"

#include <signal.h>

#include <cerrno>

namespace tervak::platform {

void on_stop_signal(int) { STOP.store(true, std::memory_order_relaxed); }

Result<void> catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return fail_os("install stop signal handler", errno);
  }
  return {};
}

}  // namespace tervak::platform
