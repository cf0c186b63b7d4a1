// The store's runtime file and the naming of the writer lock's holder (store.h).
#include <fcntl.h>

#include "state/store.h"
#include "state/store_lock.h"

namespace tervak::state {

Store::~Store() {
  // Removed while the lock is still held: a new writer that takes the lock after this one
  // writes its own file, which this removal can then no longer touch.
  if (running_.set && state_dir_) {
    (void)fs_->unlinkat({state_dir_.get(), dir_}, kAgentFileName, 0);
  }
}

Result<void> Store::mark_running(const AgentRuntime& rt) {
  const std::string text = encode_agent_runtime(rt);
  TERVAK_TRY(write_file(kAgentFileName,
                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  running_.set = true;
  return {};
}

Result<std::optional<pid_t>> Store::writer_pid() const {
  if (!state_dir_) return std::optional<pid_t>();
  return record_lock_holder(*fs_, {state_dir_.get(), dir_}, kLockFileName);
}

}  // namespace tervak::state
