/*
 * Turns SIGTERM, SIGINT and SIGHUP into flags for other code to poll, each handler doing a single
 * atomic store.
 */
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
  sigset_t held;
  sigemptyset(&held);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, signo);
  // Unblocking comes after the handlers are in place: a SIGTERM already pending is delivered here,
  // and under the default action it would end the process instead of setting STOP.
  if (::sigprocmask(SIG_UNBLOCK, &held, nullptr) != 0)
    return fail_os("unblock stop signals", errno);
  return {};
}

namespace {
void on_handover_signal(int) { HANDOVER.store(true, std::memory_order_relaxed); }
}  // namespace

Result<void> catch_handover_signal() {
  struct sigaction sa {};
  sa.sa_handler = on_handover_signal;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGHUP, &sa, nullptr) != 0) return fail_os("install the SIGHUP handler", errno);
  return {};
}

}  // namespace tervak::platform
