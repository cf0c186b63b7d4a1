/*
 * Folds repeated sightings of a subject into one record. Spooled candidates and logged events are
 * filtered first, then both go through add(), which creates or updates the map entry for the
 * subject's key; take() sorts the entries and drains the map. Sightings may arrive in any time
 * order, but when two have the same last_seen, the one added later decides the verdict.
 */
#include "ctl/learn.h"

#include <algorithm>
#include <limits>

#include "core/crypto.h"
#include "core/engine.h"
#include "judge/event.h"

namespace tervak::ctl {

namespace {

core::Surface joined(core::Surface a, core::Surface b) { return a == b ? a : core::Surface::kBoth; }

// Compares against the room left, because a + b would wrap before it could be tested. With a = max
// - 1 and b = 2, the room is 1, so the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// Stored keys are hashed through this same function as views, so equal text gives an equal hash
// and add() can look up a KeyRef directly.
size_t Sightings::KeyHash::operator()(const KeyRef& k) const {
  const std::hash<std::string_view> h;
  size_t seed = h(std::get<0>(k));
  for (std::string_view part : {std::get<1>(k), std::get<2>(k)}) {
    // Mixing the running seed into each step makes a part's position matter, not just its text.
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

void Sightings::add(const records::SubjectRef& subject, core::Surface surface, int64_t first_seen,
                    int64_t last_seen, uint64_t count, core::Decision would_be, bool enforced,
                    uint64_t blocked) {
  // An absent hash or publisher becomes "", so absent and empty share one entry. The views borrow
  // from `subject`; only a new entry copies them into an owned Key.
  const KeyRef ref{subject.path, subject.sha256_hex ? std::string_view(*subject.sha256_hex) : "",
                   subject.publisher ? std::string_view(*subject.publisher) : ""};
  auto it = merged_.find(ref);
  if (it == merged_.end()) {
    Learnt l{subject, surface, first_seen, last_seen, count, would_be, {}, enforced, blocked, 0};
    if (blocked > 0) l.last_blocked = last_seen;
    merged_.emplace(Key(ref), std::move(l));
    return;
  }
  Learnt& l = it->second;
  l.surface = joined(l.surface, surface);
  l.first_seen = std::min(l.first_seen, first_seen);
  // The verdict of the latest sighting: the policy in force then is the newest one seen.
  if (last_seen >= l.last_seen) {
    l.last_seen = last_seen;
    l.would_be = would_be;
    l.enforced = enforced;
  }
  if (blocked > 0) {
    // Must run before l.blocked is updated, since a zero count means last_blocked holds no time
    // yet. The first block therefore sets it outright, and later ones take the maximum.
    l.last_blocked = l.blocked == 0 ? last_seen : std::max(l.last_blocked, last_seen);
    l.blocked = saturating_add(l.blocked, blocked);
  }
  l.count = saturating_add(l.count, count);
}

void Sightings::add_spool(std::span<const SpoolBatch> batches, std::optional<int64_t> since) {
  for (const SpoolBatch& b : batches) {
    for (const records::CandidateObservation& c : b.batch.candidates) {
      // A candidate is kept or dropped whole. With since = 100, one seen from 50 to 120 keeps
      // first_seen 50 and its full count.
      if (since && c.last_seen < *since) continue;
      add(c.subject, c.surface, c.first_seen, c.last_seen, c.count, c.would_be);
    }
  }
}

void Sightings::add_event(const records::EnforcementEvent& e, std::optional<int64_t> since) {
  if (!learnable(e) || (since && e.ts < *since)) return;
  // A denial that was only logged still counts as a sighting, but not as a block.
  const bool blocked = e.enforced && e.decision == core::Decision::kDeny;
  add(e.subject, e.surface, e.ts, e.ts, 1, e.decision, e.enforced, blocked ? 1 : 0);
}

std::vector<Learnt> Sightings::take() {
  using Entry = std::pair<const Key, Learnt>;
  // Sorting pointers leaves the map's entries in place. They stay valid until clear(), and moving
  // a Learnt out does not disturb the separate key being sorted on.
  std::vector<Entry*> order;
  order.reserve(merged_.size());
  for (Entry& e : merged_) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const Entry* a, const Entry* b) { return KeyRef(a->first) < KeyRef(b->first); });
  std::vector<Learnt> out;
  out.reserve(order.size());
  for (Entry* e : order) out.push_back(std::move(e->second));
  merged_.clear();
  return out;
}

bool learnable(const records::EnforcementEvent& e) {
  if (!e.subject.sha256_hex) return false;
  if (e.reason == core::Reason::kNonCanonicalPath) return false;
  // A file the kernel hook reported mapped executable was hashed like an exec'd one; its token
  // says how it ran, not that it went unidentified.
  return !(e.image && e.image->unidentified && *e.image->unidentified != judge::kTokenMapped);
}

std::vector<Learnt> merge_candidates(std::span<const SpoolBatch> batches,
                                     std::optional<int64_t> since) {
  Sightings s;
  s.add_spool(batches, since);
  return s.take();
}

std::optional<core::Sha256> digest_of(const records::SubjectRef& s) {
  // learnable() asks only that a hash be present, so a merged subject can still be turned down
  // here, for instance with 63 digits.
  if (!s.sha256_hex || s.sha256_hex->size() != 64) return std::nullopt;
  core::Sha256 d{};
  if (!core::hex_decode(*s.sha256_hex, d)) return std::nullopt;
  return d;
}

}  // namespace tervak::ctl
