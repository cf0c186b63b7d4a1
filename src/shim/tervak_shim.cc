// The C entry points over one process-wide shim.
#include "shim/tervak_shim.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/exec_auth_fanotify.h"
#include "platform/mutex.h"
#include "shim/shim.h"

namespace tervak::shim {

namespace {

// Held for the whole of each entry point below that takes it, including the drain inside a stop,
// so a heartbeat or failure query made meanwhile can block for up to kStopWait (5 s).
platform::Mutex g_mu;
// Never destroyed while running: the platform's delivery thread and the queues may still use it
// after stop, until everything in flight is done.
Shim* g_shim TERVAK_GUARDED_BY(g_mu) = nullptr;

}  // namespace

int start_with(const platform::ClientFactory& factory, tervak_decide_fn decide, int os_allow) {
  platform::MutexLock lock(g_mu);
  if (g_shim != nullptr) {
    // Being stopped is not enough: work still in flight after a stop that timed out keeps
    // finished() false, and the start is refused rather than left blocking in the destructor.
    if (!g_shim->finished()) return TERVAK_ES_ERR_INTERNAL;
    delete g_shim;
  }
  g_shim = new Shim();
  // On failure the new shim stays in g_shim without a client; finished() is then true, so the next
  // start replaces it.
  return g_shim->start(factory, decide, os_allow);
}

bool release_finished() {
  platform::MutexLock lock(g_mu);
  if (g_shim == nullptr) return true;
  if (!g_shim->finished()) return false;
  delete g_shim;
  g_shim = nullptr;
  return true;
}

}  // namespace tervak::shim

extern "C" size_t tervak_es_exec_size(void) { return sizeof(tervak_exec_t); }

extern "C" int tervak_es_start(tervak_decide_fn decide, int os_allow) {
  return tervak::shim::start_with(
      [](tervak::platform::ExecAuthClient::Handler handler) {
        return tervak::platform::new_fanotify_client(std::move(handler));
      },
      decide, os_allow);
}

extern "C" void tervak_es_stop(void) {
  tervak::platform::MutexLock lock(tervak::shim::g_mu);
  if (tervak::shim::g_shim != nullptr) tervak::shim::g_shim->stop();
}

extern "C" uint64_t tervak_es_heartbeat_ns(void) {
  tervak::platform::MutexLock lock(tervak::shim::g_mu);
  return tervak::shim::g_shim != nullptr ? tervak::shim::g_shim->heartbeat_ns() : 0;
}

extern "C" int tervak_es_failure(char* buf, size_t len) {
  tervak::platform::MutexLock lock(tervak::shim::g_mu);
  if (tervak::shim::g_shim == nullptr) return 0;
  auto failure = tervak::shim::g_shim->failure();
  if (!failure) return 0;
  if (buf != nullptr && len > 0) {
    const std::string text = failure->one_line();
    // One byte is kept for the terminator: len 8 copies at most 7 bytes of text, len 1 gives just
    // the NUL. A null buf or zero len still returns 1.
    const size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return 1;
}
