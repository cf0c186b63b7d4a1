/*
 * Renders facts gathered by the caller into one JSON object, with a helper for most sections and
 * `status_json` joining them. `active`, `state` and `anchors` are dereferenced unchecked, so the
 * caller must set all three. Members keep the order they are written in, because the type is
 * `ordered_json`. A fact that does not apply is mostly written as null rather than left out, so
 * readers find the same members in each state.
 */
#include "ctl/status_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/crypto.h"
#include "ctl/words.h"
#include "state/status_text.h"
#include "state/store.h"

namespace tervak::ctl {

namespace {

using Json = nlohmann::ordered_json;
using core::DocKind;

// Tests presence, not value: a present 0 or false is written as itself, and only an absent
// optional becomes null.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The same cases, in the same order, as state::agent_line decides them.
Json agent_json(const StatusFacts& f) {
  // Starts from the full set of members, so each branch below overwrites just what it knows and
  // the rest stay null.
  Json a = {{"state", "not_running"}, {"pid", nullptr},      {"command", nullptr},
            {"observe", nullptr},     {"os_allow", nullptr}, {"started_at", nullptr},
            {"stale_pid", nullptr},   {"locked_by", nullptr}};
  // No holder means not running; a runtime record that is still there supplies the stale pid.
  if (!f.holder) {
    if (f.runtime) a["stale_pid"] = f.runtime->pid;
  } else if (*f.holder <= 0) {
    // There is a holder, but its number is not a usable pid, so neither running nor stopped can be
    // claimed.
    a["state"] = "unknown";
  } else if (!f.runtime || f.runtime->pid != *f.holder) {
    // The holder is not the process the runtime record names, or there is no record. With holder
    // 70 and a recorded pid 50, `locked_by` is 70, `state` stays "not_running" and `stale_pid`
    // stays null.
    a["locked_by"] = *f.holder;
  } else {
    a["state"] = "running";
    a["pid"] = *f.holder;
    a["command"] = f.runtime->command;
    a["observe"] = f.runtime->observe;
    a["os_allow"] = f.runtime->os_allow;
    a["started_at"] = f.runtime->started_at;
  }
  return a;
}

Json effective_mode(const StatusFacts& f) {
  // Must stay the same test as the "running" case of `agent_json`, or the two members could
  // contradict each other. Observing is decided before the policy is looked at, so it is reported
  // even when no policy is active.
  const bool running = f.holder && *f.holder > 0 && f.runtime && f.runtime->pid == *f.holder;
  if (running && (f.runtime->observe || f.runtime->command == "watch")) return "observe";
  if (!f.active->policy) return nullptr;
  return core::serialized_name(f.active->policy->mode);
}

Json policy_json(const StatusFacts& f) {
  const state::Active& active = *f.active;
  Json p = {{"state", "none"},    {"id", nullptr},    {"version", nullptr}, {"mode", nullptr},
            {"default", nullptr}, {"rules", nullptr}, {"expired", false},   {"rejected", nullptr}};
  // The order decides: an active policy hides a rejection, and a rejection hides the floor. "lost"
  // therefore means a policy floor above 0 with neither a policy nor a rejection to show for it.
  if (active.policy) {
    const core::PolicyDoc& doc = *active.policy;
    p["state"] = "active";
    p["id"] = doc.policy_id;
    p["version"] = doc.version;
    p["mode"] = core::serialized_name(doc.mode);
    p["default"] = core::serialized_name(doc.default_decision);
    p["rules"] = doc.rules.size();
    p["expired"] = active.expired;
  } else if (active.rejected) {
    p["state"] = "rejected";
    p["rejected"] = *active.rejected;
  } else if (f.policy_floor > 0) {
    p["state"] = "lost";
  }
  return p;
}

Json update_json(const state::Active& active) {
  if (!active.package) return nullptr;
  const core::PackageDoc& d = *active.package;
  return {{"package_id", d.package_id},       {"version", d.version},
          {"agent_version", d.agent_version}, {"os", d.platform.os},
          {"arch", d.platform.arch},          {"not_before", or_null(d.not_before)},
          {"not_after", or_null(d.not_after)}};
}

Json inbox_json(const StatusFacts& f) {
  if (!f.inbox) return nullptr;
  Json entries = Json::array();
  for (const InboxEntry& e : f.inbox_entries) {
    // Only these two fates carry a version worth showing; for others null is written, so that the
    // number in `e.version` is not mistaken for a fact.
    const bool versioned = e.fate == "adopted" || e.fate == "in_force";
    entries.push_back({{"name", e.name},
                       {"fate", e.fate},
                       {"version", versioned ? Json(e.version) : Json(nullptr)},
                       {"reason", e.fate == "rejected" ? Json(e.reason) : Json(nullptr)}});
  }
  return {{"entries", std::move(entries)}, {"error", or_null(f.inbox_error)}};
}

Json floors_json(const StatusFacts& f) {
  Json signers = Json::array();
  for (const auto& [key, version] : f.state->signers) {
    // The stored key is tried as each kind in turn, and the first that yields a signer ends the
    // search, so a key gives at most one entry. A key that fits neither kind gives none.
    for (DocKind kind : {DocKind::kPolicy, DocKind::kPackage}) {
      const auto signer = state::signer_of(key, kind);
      if (!signer) continue;
      // A floor can belong to a signer that is not among the anchors given; its scope is then null
      // while its version is still listed.
      const auto anchor = std::ranges::find(*f.anchors, *signer, &core::Anchor::public_key);
      signers.push_back({{"kind", state::kind_name(kind)},
                         {"version", version},
                         {"key_id", core::hex_id(core::key_id_of(*signer))},
                         {"scope", anchor == f.anchors->end() ? Json(nullptr)
                                                              : Json(scope_words(anchor->caps))}});
      break;
    }
  }
  Json unattributed = Json::array();
  for (const auto& [kind, version] : f.state->unattributed) {
    unattributed.push_back({{"kind", kind}, {"version", version}});
  }
  return {{"policy", f.policy_floor},
          {"package", f.package_floor},
          {"time", f.state->time_floor},
          {"signers", std::move(signers)},
          {"unattributed", std::move(unattributed)}};
}

Json log_json(const StatusFacts& f) {
  Json segments = Json::array();
  for (const LogFile& file : f.log_files) {
    segments.push_back({{"name", file.name},
                        {"bytes", file.bytes},
                        {"before_seq", or_null(file.before_seq)},
                        {"active", !file.before_seq}});
  }
  Json base = nullptr;
  if (f.base) {
    base = {{"seq", f.base->seq}, {"head", f.base->head}, {"pruned_at", f.base->pruned_at}};
  }
  // After a broken walk `retained` is null, yet the fail-open counts are still written and cover
  // the records before the break. `high_water` comes from the saved state, not from the walk.
  const LogTally& t = f.tally;
  return {{"high_water", f.state->log_hwm},
          {"records", or_null(t.next_seq)},
          {"retained", t.error ? Json(nullptr) : Json(t.retained)},
          {"verified", !t.error},
          {"error", or_null(t.error)},
          {"segments", std::move(segments)},
          {"base", std::move(base)}};
}

Json fail_opens_json(const judge::FailOpenCounts& counts) {
  Json by_token = Json::object();
  uint64_t total = 0;
  // Counts and tokens are paired by index, so both must keep the same order. Tokens with a count
  // of 0 are written too.
  for (size_t i = 0; i < counts.size(); ++i) {
    by_token[std::string(judge::kFailOpenTokens[i])] = counts[i];
    total += counts[i];
  }
  return {{"total", total}, {"by_token", std::move(by_token)}};
}

}  // namespace

std::string status_json(const StatusFacts& f) {
  const Json doc = {
      {"format", 1},
      {"agent_version", core::kAgentVersion},
      {"backend", state::backend_description()},
      {"agent", agent_json(f)},
      {"mode", effective_mode(f)},
      {"policy", policy_json(f)},
      {"update", update_json(*f.active)},
      {"view", {{"data", f.data}, {"at", f.active->now}, {"inbox", or_null(f.inbox)}}},
      {"inbox", inbox_json(f)},
      {"floors", floors_json(f)},
      {"log", log_json(f)},
      {"fail_opens", fail_opens_json(f.tally.fail_opens)},
      // Not built yet: the member is here so that readers need not change when it is.
      {"native_hook", {{"state", "unknown"}}},
      {"userns", {{"unprivileged", or_null(f.userns)}}},
  };
  // Names from the inbox are outside input and need not be UTF-8: replaced, never refused.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tervak::ctl
