#include "ctl/events_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "ctl/words.h"
#include "records/json_writer.h"

namespace tervak::ctl {

namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr core::Decision kSummaryDecisions[] = {core::Decision::kAllow, core::Decision::kDeny};

// Floor division, so a time before 1970 falls in the hour that holds it.
int64_t hour_of(int64_t ts) {
  const int64_t q = ts / kSecondsPerHour;
  return (ts % kSecondsPerHour < 0 ? q - 1 : q) * kSecondsPerHour;
}

using Entry = EventSummary::PathEntry;

// The `top` entries `better` puts first, among those `keep` accepts. Ties fall to the path, so
// the lists do not depend on the hash map's order.
template <typename Keep, typename Better>
std::vector<const Entry*> top_of(const auto& paths, size_t top, Keep keep, Better better) {
  std::vector<const Entry*> all;
  for (const Entry& e : paths) {
    if (keep(e.second)) all.push_back(&e);
  }
  const auto order = [&](const Entry* a, const Entry* b) {
    if (better(a->second, b->second)) return true;
    if (better(b->second, a->second)) return false;
    return a->first < b->first;
  };
  const size_t n = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), order);
  all.resize(n);
  return all;
}

std::vector<const Entry*> most_verdicts(const auto& paths, size_t top) {
  return top_of(
      paths, top, [](const EventSummary::PathCounts&) { return true; },
      [](const auto& a, const auto& b) { return a.verdicts > b.verdicts; });
}

// Most denials first; of two programs denied as often, the one denied last.
std::vector<const Entry*> most_denied(const auto& paths, size_t top) {
  return top_of(
      paths, top, [](const EventSummary::PathCounts& c) { return c.denied > 0; },
      [](const auto& a, const auto& b) {
        return a.denied != b.denied ? a.denied > b.denied : a.last_denied > b.last_denied;
      });
}

size_t width_of(uint64_t n) { return fmt::formatted_size("{}", n); }

}  // namespace

uint64_t EventSummary::denied_total() const {
  return std::accumulate(by_reason_[1].begin(), by_reason_[1].end(), uint64_t{0});
}

void EventSummary::add(int64_t ts, core::Decision decision, core::Reason reason,
                       std::string_view path) {
  ++verdicts_;
  const bool deny = decision == core::Decision::kDeny;
  ++by_reason_[deny ? 1 : 0][static_cast<size_t>(reason)];

  auto it = paths_.find(path);
  if (it == paths_.end()) it = paths_.emplace(std::string(path), PathCounts{}).first;
  PathCounts& p = it->second;
  ++p.verdicts;
  if (deny) {
    p.last_denied = p.denied == 0 ? ts : std::max(p.last_denied, ts);
    ++p.denied;
  }

  const int64_t hour = hour_of(ts);
  if (last_bucket_ == nullptr || hour != last_hour_) {
    last_hour_ = hour;
    last_bucket_ = &hours_[hour];  // std::map: the pointer stays valid as buckets are added
  }
  ++(deny ? last_bucket_->deny : last_bucket_->allow);
}

std::string EventSummary::text(size_t top) const {
  const uint64_t allow = verdicts_ - denied_total();
  std::string out =
      fmt::format("verdicts  : {} (allow {}, deny {})\n", verdicts_, allow, verdicts_ - allow);
  for (const core::Decision d : kSummaryDecisions) {
    std::string parts;
    for (size_t r = 0; r < kReasons; ++r) {
      const uint64_t n = by_reason_[d == core::Decision::kDeny ? 1 : 0][r];
      if (n == 0) continue;
      if (!parts.empty()) parts += ", ";
      parts += fmt::format("{} {}", core::serialized_name(static_cast<core::Reason>(r)), n);
    }
    out += fmt::format("  {:<7} : {}\n", core::serialized_name(d), parts.empty() ? "none" : parts);
  }

  const auto programs = most_verdicts(paths_, top);
  out += fmt::format("\ntop programs (most verdicts, at most {}):\n", top);
  if (programs.empty()) out += "  none\n";
  const size_t vw = programs.empty() ? 0 : width_of(programs.front()->second.verdicts);
  for (const Entry* e : programs) {
    out += fmt::format("  {:>{}}  {}\n", e->second.verdicts, vw, core::quoted(e->first));
  }

  const auto denied = most_denied(paths_, top);
  out += fmt::format("\ntop denied programs (most denials, at most {}):\n", top);
  if (denied.empty()) out += "  none\n";
  const size_t dw = denied.empty() ? 0 : width_of(denied.front()->second.denied);
  for (const Entry* e : denied) {
    out += fmt::format("  {:>{}}  last {}  {}\n", e->second.denied, dw,
                       utc_date(e->second.last_denied), core::quoted(e->first));
  }

  out += "\nverdicts per hour (UTC):\n";
  if (hours_.empty()) out += "  none\n";
  size_t aw = 0, xw = 0;
  for (const auto& [hour, c] : hours_) {
    aw = std::max(aw, width_of(c.allow));
    xw = std::max(xw, width_of(c.deny));
  }
  for (const auto& [hour, c] : hours_) {
    out +=
        fmt::format("  {}  allow {:>{}}  deny {:>{}}\n", utc_hour(hour), c.allow, aw, c.deny, xw);
  }
  return out;
}

std::string EventSummary::json(size_t top) const {
  const uint64_t deny = denied_total();
  std::string out = fmt::format(R"({{"verdicts":{},"allow":{},"deny":{},"reasons":{{)", verdicts_,
                                verdicts_ - deny, deny);
  for (const core::Decision d : kSummaryDecisions) {
    out += fmt::format(R"({}"{}":{{)", d == core::Decision::kDeny ? "," : "",
                       core::serialized_name(d));
    bool first = true;
    for (size_t r = 0; r < kReasons; ++r) {
      const uint64_t n = by_reason_[d == core::Decision::kDeny ? 1 : 0][r];
      if (n == 0) continue;
      out += fmt::format(R"({}"{}":{})", first ? "" : ",",
                         core::serialized_name(static_cast<core::Reason>(r)), n);
      first = false;
    }
    out += '}';
  }
  out += fmt::format(R"(}},"top":{},"top_programs":[)", top);
  bool first = true;
  for (const Entry* e : most_verdicts(paths_, top)) {
    out += first ? R"({"path":)" : R"(,{"path":)";
    records::append_json_string(out, e->first);
    out += fmt::format(R"(,"verdicts":{}}})", e->second.verdicts);
    first = false;
  }
  out += R"(],"top_denied":[)";
  first = true;
  for (const Entry* e : most_denied(paths_, top)) {
    out += first ? R"({"path":)" : R"(,{"path":)";
    records::append_json_string(out, e->first);
    out += fmt::format(R"(,"denied":{},"last_ts":{}}})", e->second.denied, e->second.last_denied);
    first = false;
  }
  out += R"(],"per_hour":[)";
  first = true;
  for (const auto& [hour, c] : hours_) {
    out += fmt::format(R"({}{{"hour":"{}","ts":{},"allow":{},"deny":{}}})", first ? "" : ",",
                       utc_hour(hour), hour, c.allow, c.deny);
    first = false;
  }
  out += "]}\n";
  return out;
}

}  // namespace tervak::ctl
