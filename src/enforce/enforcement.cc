#include "enforce/enforcement.h"

#include <mutex>

namespace tervak::enforce {

Enforcement::Enforcement(core::PolicyDoc policy, eventlog::EventLog log, uint64_t log_hwm,
                         GuardedStore& store, EnforceOptions options,
                         std::unique_ptr<ident::DigestCache> digests,
                         std::shared_ptr<const ident::PackageIndex> packages)
    : options_(options),
      policy_(std::make_shared<const core::IndexedPolicy>(std::move(policy))),
      recorder_(std::make_shared<recording::Recorder>(
          std::move(log), log_hwm,
          [&store](state::HwmTracker& hwm) -> Result<void> {
            // Never wait for the store: the supervision loop may hold it for a reload. A missed
            // turn is caught up by a later record or at the end of the run.
            (void)store.try_with([&hwm](state::Store& s) { (void)hwm.sync(s); });
            return {};
          })),
      digests_(std::move(digests)),
      packages_(std::move(packages)) {}

std::optional<Enforcement::View> Enforcement::view() const {
  platform::MutexLock lock(mu_);
  if (closed_) return std::nullopt;
  return View{
      policy_, recorder_, digests_, hash_rate_, packages_, verdict_lines_, generation_.current()};
}

std::shared_ptr<const ident::PackageIndex> Enforcement::packages() const {
  platform::MutexLock lock(mu_);
  return closed_ ? nullptr : packages_;
}

bool Enforcement::count_decided(bool is_script) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  if (!is_script) {
    ++decided_;
    if (options_.max && decided_ >= *options_.max) done_ = true;
  }
  return true;
}

bool Enforcement::adopt(std::shared_ptr<const core::IndexedPolicy>& policy,
                        std::shared_ptr<const ident::PackageIndex>& packages) {
  {
    platform::MutexLock lock(mu_);
    if (closed_ || done_) return false;
    // Known before the swaps: each argument then holds what it replaced, which may be nothing.
    const bool changed = policy || packages;
    if (policy) std::swap(policy_, policy);
    if (packages) std::swap(packages_, packages);
    // The digest cache remembers contents, never judgements, so a new generation leaves it as it
    // is; what remembers judgements (kernel-side state that follows the policy) flushes after the
    // advance, under its own lock, and installs only under the generation it judged in.
    if (!changed) return true;
    generation_.advance();
  }
  if (on_advance_) on_advance_();
  return true;
}

bool Enforcement::done() const {
  platform::MutexLock lock(mu_);
  return closed_ || done_;
}

uint64_t Enforcement::decided() const {
  platform::MutexLock lock(mu_);
  return decided_;
}

std::shared_ptr<recording::VerdictFold> Enforcement::verdict_lines() const {
  platform::MutexLock lock(mu_);
  return verdict_lines_;
}

std::optional<Enforcement::View> Enforcement::close() {
  platform::MutexLock lock(mu_);
  if (closed_) return std::nullopt;
  closed_ = true;
  return View{
      policy_, recorder_, digests_, hash_rate_, packages_, verdict_lines_, generation_.current()};
}

}  // namespace tervak::enforce
