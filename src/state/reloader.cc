#include "state/reloader.h"

#include <utility>

#include "connector/local_connector.h"
#include "connector/regular_file.h"
#include "core/doc_kind.h"
#include "platform/diag.h"
#include "state/refresh.h"

namespace tervak::state {

InboxFingerprint fingerprint_inbox(const std::string& inbox, platform::Fs& fs) {
  InboxFingerprint out;
  const core::DocKind kinds[] = {core::DocKind::kPolicy, core::DocKind::kPackage};
  static_assert(std::size(kinds) == std::tuple_size_v<InboxFingerprint>);
  for (size_t i = 0; i < out.size(); ++i) {
    auto bytes = connector::read_regular_capped(fs, connector::bundle_path(inbox, kinds[i]));
    // Errors are dropped on purpose: the refresh that a change triggers reports them.
    if (bytes && *bytes) out[i] = core::sha256(**bytes);
  }
  return out;
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void Reloader::warn_unread_names(platform::Fs& fs) {
  auto st = fs.stat(inbox_);
  if (!st) return;  // a missing inbox has nothing to name; the refresh reads nothing either
  if (listed_at_ && same_time(listed_at_->first, st->st_ctim) &&
      same_time(listed_at_->second, st->st_mtim)) {
    return;
  }
  // These times come from the stat before the listing; taken afterwards, they would hide an entry
  // added in between.
  listed_at_.emplace(st->st_ctim, st->st_mtim);
  auto names = fs.list_dir(inbox_);
  if (!names) return;
  for (std::string& name : *names) {
    if (connector::classify_inbox_name(name) != connector::InboxName::kUnread) continue;
    if (warned_.contains(name)) continue;
    if (warned_.size() >= kMaxWarnedNames) {
      if (!warned_full_) {
        diag::warn(kApplyLogTarget, "more inbox files the agent does not read; not naming them",
                   {{"inbox", inbox_}});
        warned_full_ = true;
      }
      return;
    }
    diag::warn(kApplyLogTarget, "inbox file not read: not a bundle name the agent reads",
               {{"name", name}, {"reads", connector::bundle_names_read()}});
    warned_.insert(std::move(name));
  }
}

Reloader::Reloader(std::string inbox, core::TrustAnchors anchors, platform::Clock& clock,
                   std::optional<InboxFingerprint> weighed)
    : inbox_(std::move(inbox)),
      anchors_(std::move(anchors)),
      clock_(&clock),
      last_(std::move(weighed)),
      next_due_ns_(clock.monotonic_ns()) {}

std::optional<core::PolicyDoc> Reloader::poll(Store& store) {
  const uint64_t now_ns = clock_->monotonic_ns();
  if (now_ns < next_due_ns_) return std::nullopt;
  // Counted from this turn, not from the missed due time: a poll due at 5 s but made at 7.2 s puts
  // the next one at 8.2 s, with no burst to catch up.
  next_due_ns_ = now_ns + kReloadIntervalNs;
  warn_unread_names(store.fs());

  InboxFingerprint print = fingerprint_inbox(inbox_, store.fs());
  // An absent bundle has no digest, so removing one counts as a change too. While last_ is unset,
  // the first poll goes on to refresh even with an empty inbox.
  if (last_ && *last_ == print) return std::nullopt;
  // Remembered before refreshing: a change that yields nothing useful is not retried until the
  // inbox changes again.
  last_ = print;

  Active active = refresh(inbox_, anchors_, store, clock_->unix_now());
  if (!active.policy) return std::nullopt;
  const core::PolicyDoc& p = *active.policy;
  diag::info(kApplyLogTarget, "policy in force after inbox change",
             {{"id", p.policy_id}, {"version", p.version}, {"mode", core::display_name(p.mode)}});
  // The log call above reads through p, which refers into active, so the move has to come last.
  return std::move(active.policy);
}

}  // namespace tervak::state
