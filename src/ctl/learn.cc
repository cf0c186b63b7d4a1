#include "ctl/learn.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/crypto.h"

namespace tervak::ctl {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

Key key_of(const records::SubjectRef& s) {
  return {s.path, s.sha256_hex.value_or(""), s.publisher.value_or("")};
}

// 64 hexadecimal digits of either case; anything else cannot become a hash rule.
std::optional<core::Sha256> digest_of(const records::SubjectRef& s) {
  if (!s.sha256_hex || s.sha256_hex->size() != 64) return std::nullopt;
  core::Sha256 d{};
  if (!core::hex_decode(*s.sha256_hex, d)) return std::nullopt;
  return d;
}

core::Surface join(core::Surface a, core::Surface b) { return a == b ? a : core::Surface::kBoth; }

}  // namespace

std::vector<Learnt> merge_candidates(std::span<const SpoolBatch> batches,
                                     std::optional<int64_t> since) {
  std::map<Key, Learnt> merged;
  for (const SpoolBatch& b : batches) {
    for (const records::CandidateObservation& c : b.batch.candidates) {
      if (since && c.last_seen < *since) continue;
      auto [it, fresh] = merged.try_emplace(key_of(c.subject));
      Learnt& l = it->second;
      if (fresh) {
        l = Learnt{c.subject, c.surface, c.first_seen, c.last_seen, c.count, c.would_be, {}};
        continue;
      }
      l.surface = join(l.surface, c.surface);
      l.first_seen = std::min(l.first_seen, c.first_seen);
      // The verdict of the latest sighting: the policy in force then is the newest one seen.
      if (c.last_seen >= l.last_seen) {
        l.last_seen = c.last_seen;
        l.would_be = c.would_be;
      }
      l.count = c.count > std::numeric_limits<uint64_t>::max() - l.count
                    ? std::numeric_limits<uint64_t>::max()
                    : l.count + c.count;
    }
  }
  std::vector<Learnt> out;
  out.reserve(merged.size());
  for (auto& [key, l] : merged) out.push_back(std::move(l));
  return out;
}

std::string rule_id_from_path(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string id;
  for (char c : name.substr(0, 64)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    id += keep ? c : '-';
  }
  if (id.find_first_not_of(".-") == std::string::npos) return "file";
  return id;
}

Result<Draft> draft_policy(std::vector<Learnt> learnt, const std::string& policy_id,
                           uint64_t version, int64_t issued_at) {
  Draft d;
  d.policy.schema = 1;
  d.policy.policy_id = policy_id;
  d.policy.version = version;
  d.policy.issued_at = issued_at;
  d.policy.mode = core::Mode::kAudit;
  d.policy.default_decision = core::Decision::kDeny;

  std::map<core::Sha256, size_t> rule_of_digest;  // index into d.policy.rules
  std::set<std::string> ids;
  for (Learnt& l : learnt) {
    const auto digest = digest_of(l.subject);
    if (!digest) continue;
    auto [it, fresh] = rule_of_digest.try_emplace(*digest, d.policy.rules.size());
    if (!fresh) {
      core::Rule& rule = d.policy.rules[it->second];
      rule.surface = join(rule.surface, l.surface);
      l.rule_id = rule.id;
      continue;
    }
    const std::string base = rule_id_from_path(l.subject.path);
    std::string id = base;
    for (uint64_t n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
    ids.insert(id);
    d.policy.rules.push_back(
        core::Rule{id, core::Decision::kAllow, core::MatchHash{*digest}, l.surface, 0});
    l.rule_id = std::move(id);
  }
  if (d.policy.rules.empty()) {
    return fail(ErrorKind::kInvalidInput,
                "no learn candidate has a usable SHA-256; nothing to allow");
  }
  TERVAK_TRY_CTX(core::validate(d.policy), "the draft policy breaks the agent's limits");
  d.learnt = std::move(learnt);
  return d;
}

}  // namespace tervak::ctl
