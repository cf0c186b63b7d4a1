/*
 * Turns enforcement verdicts into fleet-wide totals and prints them as text or JSON. Each host's
 * events first go one by one into its own HostTally; add_host then merges a finished tally into
 * the FleetSummary, while refuse_host records just a name and a reason, so a refused host changes
 * no count. Both layers share one table shape, indexed by decision, enforcement and reason, which
 * lets the merge add cell by cell. The text and json methods read the merged state without
 * changing it, so hosts must be added or refused before either is called.
 */
#include "ctl/fleet_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "core/policy.h"
#include "records/json_writer.h"

namespace tervak::ctl {

namespace {

using Reasons = std::array<uint64_t, kReasonCount>;

// The first index of VerdictCounts: 1 for a deny, 0 for anything else. The renderers read
// counts_[0] as allow and counts_[1] as deny, so the two must change together.
size_t decision_index(core::Decision d) { return d == core::Decision::kDeny ? 1 : 0; }

// The uint64_t{0} start value sets the type of the sum; a plain 0 would add up in int and could
// overflow.
uint64_t fail_open_total(const judge::FailOpenCounts& c) {
  return std::accumulate(c.begin(), c.end(), uint64_t{0});
}

// "deny_rule 3, default_deny 1", or "none".
std::string reason_words(const Reasons& by_reason) {
  std::string out;
  for (size_t r = 0; r < kReasonCount; ++r) {
    if (by_reason[r] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", core::serialized_name(static_cast<core::Reason>(r)), by_reason[r]);
  }
  return out.empty() ? "none" : out;
}

// Zero counts are skipped, so the comma can't go by the index: a size above 1 means that something
// already follows the opening brace. With no counts at all the result is {}.
std::string reason_json(const Reasons& by_reason) {
  std::string out = "{";
  for (size_t r = 0; r < kReasonCount; ++r) {
    if (by_reason[r] == 0) continue;
    if (out.size() > 1) out += ',';
    out += fmt::format(R"("{}":{})", core::serialized_name(static_cast<core::Reason>(r)),
                       by_reason[r]);
  }
  return out + "}";
}

// Used for allows, where the enforced and not enforced rows are shown as one.
Reasons summed(const Reasons& a, const Reasons& b) {
  Reasons out{};
  for (size_t r = 0; r < kReasonCount; ++r) out[r] = a[r] + b[r];
  return out;
}

// Gives an empty string when every count is zero; callers use it only once the total is known to
// be above zero.
std::string token_words(const judge::FailOpenCounts& c) {
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", judge::kFailOpenTokens[i], c[i]);
  }
  return out;
}

// Unlike reason_json, zero counts are written too, so the index alone decides the comma.
std::string token_json(const judge::FailOpenCounts& c) {
  std::string out = "{";
  for (size_t i = 0; i < c.size(); ++i) {
    out += fmt::format(R"({}"{}":{})", i == 0 ? "" : ",", judge::kFailOpenTokens[i], c[i]);
  }
  return out + "}";
}

}  // namespace

// An enforced deny adds one to verdicts_, to counts_[1][1][reason], and to both counters of its
// path; a deny that was not enforced goes to counts_[1][0][reason] and raises only the path's
// denied.
void HostTally::add(const records::EnforcementEvent& e) {
  ++verdicts_;
  ++counts_[decision_index(e.decision)][e.enforced ? 1 : 0][static_cast<size_t>(e.reason)];
  if (auto i = judge::fail_open_index(e)) ++fail_opens_[*i];
  if (e.decision == core::Decision::kDeny) {
    Denied& p = denied_[e.subject.path];
    ++p.denied;
    if (e.enforced) ++p.enforced;
  }
  // An event without a process still counts above, so the users' verdicts may add up to less than
  // verdicts_.
  if (e.process) users_[e.process->uid].add(e.decision == core::Decision::kDeny, e.enforced);
}

// Call once per host: a second tally for the same name would raise hosts_ and the sums again, but
// replace the host's entry in host_fail_opens_.
void FleetSummary::add_host(const std::string& host, HostTally tally) {
  ++hosts_;
  verdicts_ += tally.verdicts_;
  for (size_t d = 0; d < 2; ++d) {
    for (size_t en = 0; en < 2; ++en) {
      for (size_t r = 0; r < kReasonCount; ++r) counts_[d][en][r] += tally.counts_[d][en][r];
    }
  }
  if (fail_open_total(tally.fail_opens_) > 0) {
    host_fail_opens_[host] = tally.fail_opens_;
    for (size_t i = 0; i < fail_opens_.size(); ++i) fail_opens_[i] += tally.fail_opens_[i];
  }
  for (auto& [path, c] : tally.denied_) {
    PathCounts& p = denied_[path];
    // A tally holds each path once, so this counts hosts, not denials: two hosts denying one path
    // 5 and 2 times give hosts 2, denied 7.
    ++p.hosts;
    p.denied += c.denied;
    p.enforced += c.enforced;
  }
  for (const auto& [uid, c] : tally.users_) {
    UserVerdicts& u = users_[uid];
    ++u.hosts;
    u.verdicts += c.verdicts;
    u.blocked += c.blocked;
    u.would_deny += c.would_deny;
  }
}

void FleetSummary::refuse_host(const std::string& host, const std::string& why) {
  refused_.emplace_back(host, why);
}

// Most hosts first, then most denials, then the path, so the list is the same on every run.
std::vector<const FleetSummary::PathEntry*> FleetSummary::top_denied(size_t top) const {
  // Pointers into denied_ spare copying the paths; they hold as long as the summary lives and its
  // entries stay in place.
  std::vector<const PathEntry*> all;
  all.reserve(denied_.size());
  for (const PathEntry& e : denied_) all.push_back(&e);
  const auto order = [](const PathEntry* a, const PathEntry* b) {
    if (a->second.hosts != b->second.hosts) return a->second.hosts > b->second.hosts;
    if (a->second.denied != b->second.denied) return a->second.denied > b->second.denied;
    return a->first < b->first;
  };
  // Sorting must not reach past the end: with top 10 and 3 paths, n is 3. Only the first n are put
  // in order, and the rest are dropped.
  const size_t n = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), order);
  all.resize(n);
  return all;
}

std::string FleetSummary::text(size_t top) const {
  std::string out = fmt::format("fleet summary: {} verdict(s) from {} host(s)", verdicts_, hosts_);
  out += refused_.empty() ? "\n"
                          : fmt::format("; {} copy(ies) refused, not counted\n", refused_.size());
  for (const auto& [host, why] : refused_) {
    out += fmt::format("  refused {}: {}\n", core::quoted(host), why);
  }
  const auto& allow = counts_[0];
  const auto& deny = counts_[1];
  out += fmt::format("  allow   : {}\n", reason_words(summed(allow[0], allow[1])));
  out += fmt::format("  deny    : enforced {}; not enforced (would deny) {}\n",
                     reason_words(deny[1]), reason_words(deny[0]));

  const auto denied = top_denied(top);
  out += fmt::format("\ntop denied programs (most hosts, at most {}):\n", top);
  if (denied.empty()) out += "  none\n";
  for (const PathEntry* e : denied) {
    out += fmt::format("  {} host(s)  {} denial(s), {} enforced  {}\n", e->second.hosts,
                       e->second.denied, e->second.enforced, core::quoted(e->first));
  }

  const uint64_t fail_opens = fail_open_total(fail_opens_);
  out += fmt::format("\nfail-opens: {}\n", fail_opens == 0 ? std::string("none")
                                                           : fmt::format("{} ({})", fail_opens,
                                                                         token_words(fail_opens_)));
  for (const auto& [host, c] : host_fail_opens_) {
    out += fmt::format("  {}: {} ({})\n", core::quoted(host), fail_open_total(c), token_words(c));
  }
  if (!users_.empty()) {
    out += fmt::format("\nverdicts by user id (across hosts, most verdicts, at most {}):\n", top);
    for (const auto& [uid, c] : most_active(users_, top)) {
      out += fmt::format("  {}  blocked {}  would-deny {}  on {} host(s)  uid {}\n", c.verdicts,
                         c.blocked, c.would_deny, c.hosts, uid);
    }
  }
  return out;
}

std::string FleetSummary::json(size_t top) const {
  std::string out = fmt::format(R"({{"hosts":{},"refused":[)", hosts_);
  bool first = true;
  for (const auto& [host, why] : refused_) {
    out += first ? R"({"host":)" : R"(,{"host":)";
    records::append_json_string(out, host);
    out += R"(,"error":)";
    records::append_json_string(out, why);
    out += '}';
    first = false;
  }
  const auto& allow = counts_[0];
  const auto& deny = counts_[1];
  // The leading bracket closes the refused list opened above; doubled braces are how fmt writes a
  // literal one.
  out += fmt::format(R"(],"verdicts":{},"allow":{},"deny":{{"enforced":{},"not_enforced":{}}})",
                     verdicts_, reason_json(summed(allow[0], allow[1])), reason_json(deny[1]),
                     reason_json(deny[0]));
  out += fmt::format(R"(,"top":{},"top_denied":[)", top);
  first = true;
  for (const PathEntry* e : top_denied(top)) {
    out += first ? R"({"path":)" : R"(,{"path":)";
    records::append_json_string(out, e->first);
    out += fmt::format(R"(,"hosts":{},"denied":{},"enforced":{}}})", e->second.hosts,
                       e->second.denied, e->second.enforced);
    first = false;
  }
  out += fmt::format(R"(],"fail_opens":{{"total":{},"by_token":{},"hosts":[)",
                     fail_open_total(fail_opens_), token_json(fail_opens_));
  first = true;
  for (const auto& [host, c] : host_fail_opens_) {
    out += first ? R"({"host":)" : R"(,{"host":)";
    records::append_json_string(out, host);
    out += fmt::format(R"(,"total":{},"by_token":{}}})", fail_open_total(c), token_json(c));
    first = false;
  }
  // Closes the hosts list and the fail_opens object, leaving the outer object open for the
  // optional users list.
  out += "]}";
  if (!users_.empty()) {
    out += R"(,"users":[)";
    first = true;
    for (const auto& [uid, c] : most_active(users_, top)) {
      out += fmt::format(R"({}{{"uid":{},"hosts":{},"verdicts":{},"blocked":{},"would_deny":{}}})",
                         first ? "" : ",", uid, c.hosts, c.verdicts, c.blocked, c.would_deny);
      first = false;
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

}  // namespace tervak::ctl
