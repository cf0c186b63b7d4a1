// A policy together with the index that judges a subject without scanning every rule. Built once
// when a policy is adopted or reloaded; `evaluate` on it gives exactly the verdict of the linear
// `evaluate(const PolicyDoc&, ...)`, field by field, which stays the reference it is tested
// against.
//
// How the scan's result is reproduced: the scan keeps, per action, the matching rule of highest
// priority, the earliest in document order among equals. That is the greatest rule under the
// order (priority descending, position ascending), and the greatest of a union is the greatest
// of the parts' greatest. So the index keeps, for every key and for every subject surface, the
// best deny and the best allow rule as (priority, position):
//   - hash rules under their digest;
//   - publisher rules under their text with ASCII A-Z folded to lower case (the engine's
//     comparison: same bytes after folding only those letters);
//   - any rules under one key that every subject hits;
//   - path rules, which have to be tried one by one, in buckets named by the directory part of
//     their literal prefix (the bytes before the first wildcard, up to and including its last
//     separator, with '\' read as '/' and ASCII letters folded). A pattern can match only a path
//     that begins with that directory, so a subject tries only the buckets of its own leading
//     directories. Within a bucket the rules are ordered best first, so the first match ends
//     the bucket, as does the first rule that could no longer beat the candidate in hand.
// A subject's surface selects the rules of that surface and of surface both, or of surface both
// alone for a subject of surface both.
//
// Instances are immutable after construction and thread-safe for concurrent `evaluate`. They
// own their PolicyDoc; the index refers to rules by position only, so copies and moves are
// plain and stay valid.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine.h"
#include "core/glob.h"
#include "core/policy.h"

namespace tervak::core {

class IndexedPolicy {
 public:
  // Builds the index. Takes any PolicyDoc, validated or not (the index is exact either way;
  // the validated limits only bound its size).
  explicit IndexedPolicy(PolicyDoc doc);

  const PolicyDoc& doc() const { return doc_; }

  // The verdict of the linear evaluate over doc(), found through the index. Never fails;
  // allocates only the copy of the winning rule's id.
  Verdict evaluate(const EvalSubject& subject) const;

  // Figures for diagnostics and benchmarks.
  size_t hash_keys() const { return hashes_.size(); }
  size_t publisher_keys() const { return publishers_.size(); }
  size_t path_buckets() const { return buckets_.size(); }

  // A rule as a candidate: its priority, and its position in the document.
  struct Candidate {
    int32_t priority = 0;
    uint32_t pos = kNone;
    static constexpr uint32_t kNone = UINT32_MAX;
    bool empty() const { return pos == kNone; }
  };
  // The best deny and the best allow candidate.
  struct Best {
    Candidate deny;
    Candidate allow;
  };
  // One Best per subject surface, indexed by the Surface value (exec, write, both).
  using BySurface = std::array<Best, 3>;

 private:
  struct HashEntry {
    Sha256 digest;
    BySurface best;
  };
  struct PublisherEntry {
    std::string folded;
    uint64_t hash;
    BySurface best;
  };
  // Path rules of one bucket for one subject surface and one action, best first.
  struct PathBucket {
    std::string key;  // normalized directory prefix, ending in '/' ("" for the catch-all)
    uint64_t hash;
    std::array<std::array<std::vector<Candidate>, 2>, 3> rules;  // [surface][deny, allow]
  };

  // Open addressing over entry numbers; the keys live in the entries.
  class Slots {
   public:
    void reset(size_t entries);
    // The entry whose hash and key match (`same(entry)`), or Candidate::kNone.
    template <typename Same>
    uint32_t find(uint64_t hash, Same same) const;
    // Records entry `e` under `hash`. REQUIRES: no entry with an equal key is recorded.
    void insert(uint64_t hash, uint32_t e);

   private:
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
  };

  void add_path_rule(uint32_t pos, const Rule& rule,
                     std::unordered_map<std::string, uint32_t>& bucket_of);
  void scan_paths(const EvalSubject& subject, Best& best) const;
  void scan_bucket(const PathBucket& bucket, size_t surface, std::string_view path, GlobMode mode,
                   Best& best) const;

  PolicyDoc doc_;
  std::vector<HashEntry> hashes_;
  Slots hash_slots_;
  std::vector<PublisherEntry> publishers_;
  Slots publisher_slots_;
  size_t longest_publisher_ = 0;
  BySurface any_;
  std::vector<PathBucket> buckets_;
  Slots bucket_slots_;
  size_t longest_bucket_key_ = 0;
  uint32_t catch_all_bucket_ = Candidate::kNone;  // the bucket of key "", when there is one
};

// The judging paths' call, the same shape as the linear evaluate over a PolicyDoc.
inline Verdict evaluate(const IndexedPolicy& policy, const EvalSubject& subject) {
  return policy.evaluate(subject);
}

}  // namespace tervak::core
