// The indexed policy: see policy_index.h for why its verdict is the scan's.
#include "core/policy_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <variant>

#include "core/ascii.h"

namespace tervak::core {
namespace {

using Candidate = IndexedPolicy::Candidate;
using Best = IndexedPolicy::Best;
using BySurface = IndexedPolicy::BySurface;

constexpr size_t kDeny = 0;
constexpr size_t kAllow = 1;

// A bucket key byte: the separators made one, ASCII letters folded. Two bytes that the glob
// matcher may take as equal (in either comparison mode) always normalize alike, so a bucket
// holds every rule that can match below its directory, and perhaps a few more that the matcher
// then turns away.
constexpr char bucket_byte(char c) { return c == '\\' ? '/' : ascii_lower(c); }

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;
constexpr uint64_t fnv_step(uint64_t h, char c) {
  return (h ^ static_cast<uint8_t>(c)) * kFnvPrime;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccd;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53;
  x ^= x >> 33;
  return x;
}

// All 32 bytes take part: digests in a policy need not be random in any one word.
uint64_t digest_hash(const Sha256& d) {
  uint64_t w[4];
  std::memcpy(w, d.data(), sizeof w);
  return w[0] ^ std::rotl(w[1], 17) ^ std::rotl(w[2], 31) ^ std::rotl(w[3], 47);
}

uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The scan's order: higher priority first, then earlier in the document.
bool beats(const Candidate& a, const Candidate& b) {
  return b.empty() || a.priority > b.priority || (a.priority == b.priority && a.pos < b.pos);
}

void merge(Best& into, const Best& from) {
  if (!from.deny.empty() && beats(from.deny, into.deny)) into.deny = from.deny;
  if (!from.allow.empty() && beats(from.allow, into.allow)) into.allow = from.allow;
}

// The subject surfaces a rule takes part for: its own, and every one when it is both; a
// subject of surface both sees only the rules of surface both.
template <typename F>
void for_each_surface(Surface rule_surface, F f) {
  if (rule_surface == Surface::kBoth) {
    f(size_t{0});
    f(size_t{1});
    f(size_t{2});
  } else {
    f(static_cast<size_t>(rule_surface));
  }
}

// Rules arrive in document order, so a rule replaces a candidate only on a strictly greater
// priority, exactly as the scan does.
void add_to(BySurface& best, const Rule& rule, uint32_t pos) {
  const Candidate c{rule.priority, pos};
  for_each_surface(rule.surface, [&](size_t s) {
    Candidate& slot = rule.action == Decision::kDeny ? best[s].deny : best[s].allow;
    if (slot.empty() || c.priority > slot.priority) slot = c;
  });
}

// The directory part of a pattern's literal prefix, normalized; "" when the literal prefix
// holds no separator or the key would be longer than any path the walk in scan_paths reads.
std::string bucket_key(std::string_view pattern) {
  const size_t literal = std::min(pattern.find_first_of("*?"), pattern.size());
  const size_t sep = pattern.substr(0, literal).find_last_of("/\\");
  if (sep == std::string_view::npos || sep + 1 > kMaxPatternBytes) return {};
  std::string key(pattern.substr(0, sep + 1));
  for (char& c : key) c = bucket_byte(c);
  return key;
}

uint64_t bucket_hash(std::string_view key) {
  uint64_t h = kFnvOffset;
  for (char c : key) h = fnv_step(h, c);
  return h;
}

}  // namespace

void IndexedPolicy::Slots::reset(size_t entries) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(8, entries * 2));
  slots_.assign(capacity, Candidate::kNone);
  mask_ = capacity - 1;
}

template <typename Same>
uint32_t IndexedPolicy::Slots::find(uint64_t hash, Same same) const {
  if (slots_.empty()) return Candidate::kNone;
  for (size_t i = mix(hash) & mask_;; i = (i + 1) & mask_) {
    const uint32_t e = slots_[i];
    if (e == Candidate::kNone || same(e)) return e;
  }
}

void IndexedPolicy::Slots::insert(uint64_t hash, uint32_t e) {
  size_t i = mix(hash) & mask_;
  while (slots_[i] != Candidate::kNone) i = (i + 1) & mask_;
  slots_[i] = e;
}

IndexedPolicy::IndexedPolicy(PolicyDoc doc) : doc_(std::move(doc)) {
  size_t n_hash = 0;
  size_t n_publisher = 0;
  for (const Rule& rule : doc_.rules) {
    switch (rule.match.index()) {
      case 0:
        ++n_hash;
        break;
      case 1:
        ++n_publisher;
        break;
      default:
        break;
    }
  }
  hashes_.reserve(n_hash);
  hash_slots_.reset(n_hash);
  publishers_.reserve(n_publisher);
  publisher_slots_.reset(n_publisher);

  std::string folded;
  std::unordered_map<std::string, uint32_t> bucket_of;  // key -> bucket, while building
  for (uint32_t pos = 0; pos < doc_.rules.size(); ++pos) {
    const Rule& rule = doc_.rules[pos];
    if (const auto* h = std::get_if<MatchHash>(&rule.match)) {
      const uint64_t hash = digest_hash(h->digest);
      uint32_t e =
          hash_slots_.find(hash, [&](uint32_t i) { return hashes_[i].digest == h->digest; });
      if (e == Candidate::kNone) {
        e = static_cast<uint32_t>(hashes_.size());
        hashes_.push_back(HashEntry{h->digest, {}});
        hash_slots_.insert(hash, e);
      }
      add_to(hashes_[e].best, rule, pos);
    } else if (const auto* p = std::get_if<MatchPublisher>(&rule.match)) {
      folded.assign(p->publisher);
      for (char& c : folded) c = ascii_lower(c);
      const uint64_t hash = text_hash(folded);
      uint32_t e = publisher_slots_.find(hash, [&](uint32_t i) {
        return publishers_[i].hash == hash && publishers_[i].folded == folded;
      });
      if (e == Candidate::kNone) {
        e = static_cast<uint32_t>(publishers_.size());
        publishers_.push_back(PublisherEntry{folded, hash, {}});
        publisher_slots_.insert(hash, e);
        longest_publisher_ = std::max(longest_publisher_, folded.size());
      }
      add_to(publishers_[e].best, rule, pos);
    } else if (std::holds_alternative<MatchPath>(rule.match)) {
      add_path_rule(pos, rule, bucket_of);
    } else {
      add_to(any_, rule, pos);
    }
  }

  bucket_slots_.reset(buckets_.size());
  for (uint32_t b = 0; b < buckets_.size(); ++b) {
    PathBucket& bucket = buckets_[b];
    if (bucket.key.empty()) {
      catch_all_bucket_ = b;
    } else {
      bucket_slots_.insert(bucket.hash, b);
    }
    // Best first; positions are already ascending, and a stable sort keeps them so among
    // equal priorities.
    for (auto& by_action : bucket.rules) {
      for (auto& list : by_action) {
        std::stable_sort(list.begin(), list.end(), [](const PathRule& a, const PathRule& b) {
          return a.c.priority > b.c.priority;
        });
        list.shrink_to_fit();
      }
    }
  }
}

void IndexedPolicy::add_path_rule(uint32_t pos, const Rule& rule,
                                  std::unordered_map<std::string, uint32_t>& bucket_of) {
  const std::string& pattern = std::get_if<MatchPath>(&rule.match)->pattern;
  std::string key = bucket_key(pattern);
  auto [it, added] = bucket_of.try_emplace(key, static_cast<uint32_t>(buckets_.size()));
  const uint32_t b = it->second;
  if (added) {
    longest_bucket_key_ = std::max(longest_bucket_key_, key.size());
    const uint64_t hash = bucket_hash(key);
    buckets_.push_back(PathBucket{std::move(key), hash, {}});
  }

  PathRule r{};
  r.c = Candidate{rule.priority, pos};
  r.pattern_at = static_cast<uint32_t>(patterns_.size());
  r.pattern_size = static_cast<uint32_t>(pattern.size());
  patterns_ += pattern;
  // The literal bytes after the key, up to the first wildcard; they must follow the key in the
  // path as they stand.
  const size_t key_size = buckets_[b].key.size();
  const size_t literal = std::min(pattern.find_first_of("*?"), pattern.size());
  r.head_size = static_cast<uint8_t>(std::min<size_t>(8, literal - key_size));
  for (size_t j = 0; j < r.head_size; ++j) {
    r.head |= uint64_t{static_cast<uint8_t>(bucket_byte(pattern[key_size + j]))} << (8 * j);
  }
  r.head_mask = r.head_size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * r.head_size)) - 1;
  // The literal bytes after the last wildcard: whatever the wildcards take, the path ends with
  // them (a pattern without wildcards matches only a path of its own length).
  const size_t last_wild = pattern.find_last_of("*?");
  const size_t tail_from = last_wild == std::string::npos ? 0 : last_wild + 1;
  r.tail_size = static_cast<uint8_t>(std::min<size_t>(8, pattern.size() - tail_from));
  for (size_t j = 0; j < r.tail_size; ++j) {
    const char c = pattern[pattern.size() - r.tail_size + j];
    r.tail |= uint64_t{static_cast<uint8_t>(bucket_byte(c))} << (8 * (8 - r.tail_size + j));
  }
  r.tail_mask = r.tail_size == 0 ? 0 : ~uint64_t{0} << (8 * (8 - r.tail_size));

  const size_t action = rule.action == Decision::kDeny ? kDeny : kAllow;
  for_each_surface(rule.surface, [&](size_t s) { buckets_[b].rules[s][action].push_back(r); });
}

// One subject path as the bucket scans read it.
struct IndexedPolicy::PathView {
  std::string_view path;
  GlobMode mode;
  size_t surface;
  const char* normalized;  // the path's first normalized_size bytes, normalized
  size_t normalized_size;
  uint64_t tail;  // the path's last (up to) 8 bytes normalized, the last one in byte 7
};

void IndexedPolicy::scan_bucket(const PathBucket& bucket, const PathView& view, Best& best) const {
  // The path's normalized bytes right after the key, as the rules' heads are laid out.
  const size_t key_size = bucket.key.size();
  uint64_t head = 0;
  const size_t avail = view.normalized_size > key_size ? view.normalized_size - key_size : 0;
  for (size_t j = 0; j < std::min<size_t>(8, avail); ++j) {
    head |= uint64_t{static_cast<uint8_t>(view.normalized[key_size + j])} << (8 * j);
  }
  const size_t path_size = view.path.size();

  for (size_t action : {kDeny, kAllow}) {
    // Any deny beats every allow: once a deny is in hand, no allow rule can change the verdict.
    if (action == kAllow && !best.deny.empty()) return;
    Candidate& slot = action == kDeny ? best.deny : best.allow;
    for (const PathRule& r : bucket.rules[view.surface][action]) {
      if (!beats(r.c, slot)) break;  // nor can any rule after it in this bucket
      if (((head ^ r.head) & r.head_mask) != 0 || key_size + r.head_size > path_size) continue;
      if (((view.tail ^ r.tail) & r.tail_mask) != 0 || r.tail_size > path_size) continue;
      const std::string_view pattern(patterns_.data() + r.pattern_at, r.pattern_size);
      if (glob_match(pattern, view.path, view.mode)) {
        slot = r.c;
        break;
      }
    }
  }
}

void IndexedPolicy::scan_paths(const EvalSubject& subject, Best& best) const {
  const std::string_view path = subject.path;
  // The leading bytes that keys and heads can reach, normalized once.
  char normalized[kMaxPatternBytes + 8];
  const size_t limit = std::min({path.size(), longest_bucket_key_ + 8, sizeof normalized});
  for (size_t i = 0; i < limit; ++i) normalized[i] = bucket_byte(path[i]);
  uint64_t tail = 0;
  for (size_t j = 0; j < 8; ++j) {
    if (path.size() + j >= 8) {
      tail |= uint64_t{static_cast<uint8_t>(bucket_byte(path[path.size() + j - 8]))} << (8 * j);
    }
  }
  const PathView view{
      path, glob_mode_of(path), static_cast<size_t>(subject.surface), normalized, limit, tail};

  if (catch_all_bucket_ != Candidate::kNone) scan_bucket(buckets_[catch_all_bucket_], view, best);
  if (longest_bucket_key_ == 0) return;  // no bucket but the catch-all

  // Every leading directory of the path, up to the longest key.
  const size_t dirs = std::min(limit, longest_bucket_key_);
  uint64_t h = kFnvOffset;
  for (size_t i = 0; i < dirs; ++i) {
    const char c = normalized[i];
    h = fnv_step(h, c);
    if (c != '/') continue;
    const std::string_view prefix(normalized, i + 1);
    const uint32_t b = bucket_slots_.find(
        h, [&](uint32_t e) { return buckets_[e].hash == h && buckets_[e].key == prefix; });
    if (b != Candidate::kNone) scan_bucket(buckets_[b], view, best);
  }
}

Verdict IndexedPolicy::evaluate(const EvalSubject& subject) const {
  Verdict verdict;
  verdict.mode = doc_.mode;

  // The same refusal as the scan, before any rule is consulted.
  if (subject.path_usable && !is_canonical_path(subject.path)) {
    verdict.decision = Decision::kDeny;
    verdict.reason = Reason::kNonCanonicalPath;
    verdict.blocked = doc_.mode == Mode::kEnforce;
    return verdict;
  }

  const auto surface = static_cast<size_t>(subject.surface);
  Best best = any_[surface];

  if (subject.sha256 != nullptr) {
    const Sha256& d = *subject.sha256;
    const uint32_t e =
        hash_slots_.find(digest_hash(d), [&](uint32_t i) { return hashes_[i].digest == d; });
    if (e != Candidate::kNone) merge(best, hashes_[e].best[surface]);
  }

  // Publisher rules match only texts of the same length, so a longer publisher matches none.
  if (subject.publisher.has_value() && subject.publisher_verified &&
      subject.publisher->size() <= longest_publisher_ && !publishers_.empty()) {
    const std::string_view publisher = *subject.publisher;
    char buffer[kMaxPublisherBytes];
    std::string heap;  // only for an unvalidated policy with a longer publisher rule
    char* folded = buffer;
    if (publisher.size() > sizeof buffer) {
      heap.resize(publisher.size());
      folded = heap.data();
    }
    for (size_t i = 0; i < publisher.size(); ++i) folded[i] = ascii_lower(publisher[i]);
    const std::string_view key(folded, publisher.size());
    const uint64_t hash = text_hash(key);
    const uint32_t e = publisher_slots_.find(hash, [&](uint32_t i) {
      return publishers_[i].hash == hash && publishers_[i].folded == key;
    });
    if (e != Candidate::kNone) merge(best, publishers_[e].best[surface]);
  }

  if (subject.path_usable && !buckets_.empty()) scan_paths(subject, best);

  if (!best.deny.empty()) {
    verdict.decision = Decision::kDeny;
    verdict.reason = Reason::kDenyRule;
    verdict.rule_id = doc_.rules[best.deny.pos].id;
  } else if (!best.allow.empty()) {
    verdict.decision = Decision::kAllow;
    verdict.reason = Reason::kAllowRule;
    verdict.rule_id = doc_.rules[best.allow.pos].id;
  } else {
    verdict.decision = doc_.default_decision;
    verdict.reason =
        doc_.default_decision == Decision::kDeny ? Reason::kDefaultDeny : Reason::kDefaultAllow;
  }
  verdict.blocked = verdict.decision == Decision::kDeny && doc_.mode == Mode::kEnforce;
  return verdict;
}

}  // namespace tervak::core
