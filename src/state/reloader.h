// The inbox reloader of the long-running commands: watches the inbox by content, at most once
// per interval on the monotonic clock, and when the bundles changed runs a full refresh, so a
// reload can never bypass the rollback, scope or signature rules that refresh applies. On the
// same turns, when the inbox directory changed, it names each file the agent will never read
// (a bundle delivered under another name) in one warning, once per name for the run.
//
// A Reloader belongs to the main loop of one command and is not thread-safe. `poll` needs the
// command's writable store; where the store is shared with other threads the caller holds the
// store's lock for the duration of the call.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/crypto.h"
#include "core/policy.h"
#include "core/trust.h"
#include "platform/clock.h"
#include "state/store.h"

namespace tervak::state {

// The spacing of fingerprints on the monotonic clock.
inline constexpr uint64_t kReloadIntervalNs = 1'000'000'000;

// The content of the inbox bundles in the order policy, update descriptor: a digest per file
// that could be read, none for a file that is absent or could not be read for any reason.
using InboxFingerprint = std::array<std::optional<core::Sha256>, 2>;

// Reads each inbox bundle with the no-follow, regular-file-only, size-capped bundle reader and
// digests what it read. Never fails: a read error counts as an absent file.
InboxFingerprint fingerprint_inbox(const std::string& inbox, platform::Fs& fs);

class Reloader {
 public:
  // The anchors are the ones loaded at start-up, copied; they are never reloaded. The first
  // poll is due at once. `weighed` is the fingerprint of the inbox taken just before the
  // command's start-up refresh read it: the first poll then refreshes only when the inbox moved
  // since, so what that refresh said of a bundle is not said twice. Without it the first poll
  // always refreshes. `clock` must outlive the Reloader.
  Reloader(std::string inbox, core::TrustAnchors anchors,
           platform::Clock& clock = platform::real_clock(),
           std::optional<InboxFingerprint> weighed = std::nullopt);

  // Between due times returns nothing at once. Otherwise takes a fingerprint (reading through
  // store.fs()); when it differs from the last one (or is the first), remembers it and refreshes
  // the documents in force with the wall-clock time. Returns the policy in force after that
  // refresh, logging "policy in force after inbox change", or nothing when the refresh left no
  // policy in force: the caller then keeps the policy it runs with. Never fails.
  // REQUIRES: `store` is writable and not used by another thread during the call.
  std::optional<core::PolicyDoc> poll(Store& store);

  // Names warned about at most, so a flood of names in the inbox cannot grow the set without
  // bound; past it one warning says that more go unnamed.
  static constexpr size_t kMaxWarnedNames = 256;

 private:
  // Lists the inbox when its status changed since the last listing and warns about each name
  // that is not a bundle, the spool or hidden and was not warned about before.
  void warn_unread_names(platform::Fs& fs);

  std::string inbox_;
  core::TrustAnchors anchors_;
  platform::Clock* clock_;
  std::optional<InboxFingerprint> last_;
  uint64_t next_due_ns_;
  // The inbox's change and modification times at the last listing.
  std::optional<std::pair<struct timespec, struct timespec>> listed_at_;
  std::set<std::string> warned_;
  bool warned_full_ = false;
};

}  // namespace tervak::state
