/*
 * Builds the draft in three steps: take the base document, settle each requested hash in turn,
 * then validate the whole. A hash is looked up first among the rules this call has added, then in
 * the policy in force, and gets a new rule only when neither serves. The policy in force is
 * copied, never changed.
 */
#include "ctl/draft.h"

#include <limits>
#include <map>
#include <set>

namespace tervak::ctl {

namespace {

// One-way: a kBoth rule covers a kExec sighting, but a kExec rule does not cover a kBoth one.
bool covers(core::Surface rule, core::Surface seen) {
  return rule == seen || rule == core::Surface::kBoth;
}

}  // namespace

std::string rule_id_from_path(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string id;
  for (char c : name.substr(0, 64)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    id += keep ? c : '-';
  }
  // An empty id lands here too: "/opt/" has nothing after its last slash, and "..." has only dots.
  if (id.find_first_not_of(".-") == std::string::npos) return "file";
  return id;
}

std::optional<std::string> allowed_by_hash(const core::PolicyDoc& policy,
                                           const core::Sha256& digest, core::Surface surface) {
  for (const core::Rule& r : policy.rules) {
    const auto* h = std::get_if<core::MatchHash>(&r.match);
    if (h && h->digest == digest && r.action == core::Decision::kAllow &&
        covers(r.surface, surface)) {
      return r.id;
    }
  }
  return std::nullopt;
}

Result<Drafted> draft_policy(const std::optional<core::PolicyDoc>& in_force,
                             std::span<const NewAllow> allows, const DraftIdentity& identity) {
  Drafted d;
  if (in_force) {
    // Adding 1 to the highest version would wrap to 0, so this case needs an explicit version.
    if (!identity.version && in_force->version == std::numeric_limits<uint64_t>::max()) {
      return fail(ErrorKind::kInvalidInput,
                  "the policy in force is at the highest version; give --version");
    }
    d.policy = *in_force;
    d.policy.version = identity.version.value_or(in_force->version + 1);
    d.kept = in_force->rules.size();
  } else {
    d.policy.schema = 1;
    d.policy.policy_id = kFreshPolicyId;
    d.policy.version = identity.version.value_or(1);
    d.policy.mode = core::Mode::kAudit;
    d.policy.default_decision = core::Decision::kDeny;
  }
  if (identity.policy_id) d.policy.policy_id = *identity.policy_id;
  d.policy.issued_at = identity.issued_at;

  std::set<std::string> ids;
  for (const core::Rule& r : d.policy.rules) ids.insert(r.id);
  // An index rather than a pointer, because push_back below may move the rules.
  std::map<core::Sha256, size_t> added;  // digest -> index of its new rule
  for (const NewAllow& a : allows) {
    if (auto it = added.find(a.digest); it != added.end()) {
      core::Rule& rule = d.policy.rules[it->second];
      if (!covers(rule.surface, a.surface)) rule.surface = core::Surface::kBoth;
      d.rule_ids.push_back(rule.id);
      continue;
    }
    // A rule in force that allows the hash only on another surface does not count, so the hash
    // still gets a new rule.
    if (in_force) {
      if (auto existing = allowed_by_hash(*in_force, a.digest, a.surface)) {
        d.rule_ids.push_back(std::move(*existing));
        continue;
      }
    }
    const std::string base = rule_id_from_path(a.path);
    std::string id = base;
    // With "tool" and "tool-2" taken, n stops at 3 and the id is "tool-3".
    for (uint64_t n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
    ids.insert(id);
    // Must run before the push_back: the size now is the index the new rule will get.
    added.emplace(a.digest, d.policy.rules.size());
    d.policy.rules.push_back(
        core::Rule{id, core::Decision::kAllow, core::MatchHash{a.digest}, a.surface, 0});
    d.rule_ids.push_back(std::move(id));
    ++d.added;
  }
  TERVAK_TRY_CTX(core::validate(d.policy), "the draft policy breaks the agent's limits");
  return d;
}

}  // namespace tervak::ctl
