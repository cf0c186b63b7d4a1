// What `learn` makes of what the agent saw: sightings from the report spool's learn candidates
// and from the verified event log, merged per subject. Pure (no I/O, no clock); the command reads
// the sources, examines the files and writes the draft (see draft.h).
//
// Merging: sightings with the same (path, sha256_hex, publisher) are one subject, whatever
// source they came from. Counts add up (saturating), the first and last sightings are the
// earliest and latest of all, the verdict is that of the latest sighting (the policy may have
// changed in between), and so is whether it was enforced; the blocked sightings add up
// (saturating) and the last one is the latest. The surface is the one seen, or `both` when both
// were.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/policy.h"
#include "ctl/spool_reader.h"
#include "records/event.h"

namespace tervak::ctl {

struct Learnt {
  records::SubjectRef subject;
  core::Surface surface = core::Surface::kExec;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  uint64_t count = 0;
  core::Decision would_be = core::Decision::kAllow;
  // The draft rule that allows it; absent when it has no usable hash or was left out.
  std::optional<std::string> rule_id;
  // Whether the agent acted on the latest sighting's verdict (the record's `enforced`): when it
  // did not, `would_be` is only what enforcing would have done. Spooled candidates are never
  // enforced (the agent spools them only from dry runs).
  bool enforced = false;
  // Sightings the agent denied and acted on: the program was blocked, on purpose or not, and a
  // draft must not quietly turn that around.
  uint64_t blocked = 0;
  int64_t last_blocked = 0;  // meaningful when blocked > 0
  bool operator==(const Learnt&) const = default;
};

// Accumulates sightings. Not thread-safe; one per command.
class Sightings {
 public:
  // `enforced`: whether the agent acted on `would_be` at `last_seen`; `blocked`: how many of the
  // `count` sightings were denials it acted on, the last at `last_seen`.
  void add(const records::SubjectRef& subject, core::Surface surface, int64_t first_seen,
           int64_t last_seen, uint64_t count, core::Decision would_be, bool enforced = false,
           uint64_t blocked = 0);
  // The learn candidates of `batches` last seen at or after `since` (all when absent).
  void add_spool(std::span<const SpoolBatch> batches, std::optional<int64_t> since);
  // One verdict of the event log, when learnable(e) and at or after `since`.
  void add_event(const records::EnforcementEvent& e, std::optional<int64_t> since);

  // The subjects in order of path, then hash, then publisher; leaves this empty.
  std::vector<Learnt> take();
  size_t size() const { return merged_.size(); }

 private:
  // (path, sha256_hex or "", publisher or ""). A log repeats the same few subjects many times
  // over, so a sighting of a known one is found by hash without building its key; the order
  // comes only at take().
  using Key = std::tuple<std::string, std::string, std::string>;
  using KeyRef = std::tuple<std::string_view, std::string_view, std::string_view>;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyRef& k) const;
    size_t operator()(const Key& k) const { return (*this)(KeyRef(k)); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const KeyRef& a, const KeyRef& b) const { return a == b; }
  };
  std::unordered_map<Key, Learnt, KeyHash, KeyEq> merged_;
};

// Whether a logged verdict shows a file that learn could allow by hash: one whose hash was
// computed and whose path was judged. Every decision and mode counts (an observe or audit "would
// deny", a deny in enforce the operator may now want to allow, which counts as blocked, an allow
// by a default that a stricter policy will not have), a library's mapping as much as a program's
// exec; verdicts without a hash, of an unidentified file, or on a path the engine refused to
// judge (not canonical) are not
// sightings.
bool learnable(const records::EnforcementEvent& e);

// The candidates of `batches` merged (Sightings::add_spool then take).
std::vector<Learnt> merge_candidates(std::span<const SpoolBatch> batches,
                                     std::optional<int64_t> since);

// 64 hexadecimal digits of either case, decoded; anything else cannot become a hash rule.
std::optional<core::Sha256> digest_of(const records::SubjectRef& s);

}  // namespace tervak::ctl
