/*
 * Counts verdicts one at a time and renders the totals as text or JSON. add() updates the counters
 * by reason, path, hour and user together, so they describe the same verdicts; nothing is ranked
 * at that point. text() and json() build their lists on each call, through shared helpers that
 * select and order pointers to the entries of the path map, or copies of the user counts. A denial
 * is counted as blocked when it was enforced and as would-deny otherwise, and the two always add
 * up to the denials.
 */
#include "ctl/events_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/text_escape.h"
#include "ctl/words.h"
#include "records/json_writer.h"

namespace tervak::ctl {

namespace {

constexpr int64_t kSecondsPerHour = 3600;
// The order matters to json(), which puts its comma before the deny object and so needs allow to
// come first.
constexpr core::Decision kSummaryDecisions[] = {core::Decision::kAllow, core::Decision::kDeny};

// Floor division, so a time before 1970 falls in the hour that holds it.
int64_t hour_of(int64_t ts) {
  // Integer division truncates toward zero, so a negative remainder needs one hour less: ts -1
  // gives q 0, corrected to -1, hence -3600. For 7199, q is 1 and the hour is 3600; -3600 has no
  // remainder and stays as it is.
  const int64_t q = ts / kSecondsPerHour;
  return (ts % kSecondsPerHour < 0 ? q - 1 : q) * kSecondsPerHour;
}

using Entry = EventSummary::PathEntry;

// The `top` entries `better` puts first, among those `keep` accepts. Ties fall to the path, so
// the lists do not depend on the hash map's order.
template <typename Keep, typename Better>
std::vector<const Entry*> top_of(const auto& paths, size_t top, Keep keep, Better better) {
  // Pointers avoid copying the paths; they hold only while the map's entries stay in place, so the
  // result is for use at once.
  std::vector<const Entry*> all;
  for (const Entry& e : paths) {
    if (keep(e.second)) all.push_back(&e);
  }
  // `better` must be a strict comparison: it is asked both ways round, and two refusals mean a
  // tie, which the path then settles.
  const auto order = [&](const Entry* a, const Entry* b) {
    if (better(a->second, b->second)) return true;
    if (better(b->second, a->second)) return false;
    return a->first < b->first;
  };
  const size_t n = std::min(top, all.size());
  // Only the first n places are put in order; what lies behind them is in no useful order and is
  // cut off. The min above keeps the middle iterator within the vector when there are fewer
  // entries than `top`.
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), order);
  all.resize(n);
  return all;
}

std::vector<const Entry*> most_verdicts(const auto& paths, size_t top) {
  return top_of(
      paths, top, [](const EventSummary::PathCounts&) { return true; },
      [](const auto& a, const auto& b) { return a.verdicts > b.verdicts; });
}

using Denials = EventSummary::Denials;
using DenialsOf = Denials EventSummary::PathCounts::*;
// These member pointers choose which of a path's two tallies a ranking reads, so one function and
// one text layout serve both kinds.
constexpr DenialsOf kBlocked = &EventSummary::PathCounts::blocked;
constexpr DenialsOf kWouldDeny = &EventSummary::PathCounts::would_deny;

// Most denials of one kind first; of two programs denied as often, the one denied last.
std::vector<const Entry*> most_denied(const auto& paths, size_t top, DenialsOf kind) {
  return top_of(
      paths, top, [kind](const EventSummary::PathCounts& c) { return (c.*kind).count > 0; },
      [kind](const auto& a, const auto& b) {
        const Denials& x = a.*kind;
        const Denials& y = b.*kind;
        return x.count != y.count ? x.count > y.count : x.last > y.last;
      });
}

// Denials of either kind together, as the summary has always listed them for its JSON readers.
Denials all_denials(const EventSummary::PathCounts& c) {
  Denials d;
  d.count = c.blocked.count + c.would_deny.count;
  // `last` means something only when its count is above 0, so an empty tally is left out of the
  // maximum. Blocked 2 times, last at 100, and would-deny 3 times, last at 90, give 5 denials,
  // last at 100.
  d.last = c.blocked.count == 0      ? c.would_deny.last
           : c.would_deny.count == 0 ? c.blocked.last
                                     : std::max(c.blocked.last, c.would_deny.last);
  return d;
}

// Ranks by the sum of both kinds, which can differ from either list alone: 2 blocked plus 2
// would-deny comes before 3 blocked, though the blocked list has them the other way round.
std::vector<const Entry*> most_denied_at_all(const auto& paths, size_t top) {
  return top_of(
      paths, top, [](const EventSummary::PathCounts& c) { return all_denials(c).count > 0; },
      [](const auto& a, const auto& b) {
        const Denials x = all_denials(a);
        const Denials y = all_denials(b);
        return x.count != y.count ? x.count > y.count : x.last > y.last;
      });
}

// The number of decimal digits, used as a column width: 1 for 0, 4 for 1000.
size_t width_of(uint64_t n) { return fmt::formatted_size("{}", n); }

}  // namespace

uint64_t EventSummary::denied_total() const {
  // The uint64_t start value sets the type of the running sum; a plain 0 would add up in int.
  return std::accumulate(by_reason_[1].begin(), by_reason_[1].end(), uint64_t{0});
}

void EventSummary::Denials::add(int64_t ts) {
  // The first denial sets `last` outright, so a negative time is not compared with the starting
  // value. Later ones may come out of order: 50 and then 40 leaves 50.
  last = count == 0 ? ts : std::max(last, ts);
  ++count;
}

void EventSummary::add(int64_t ts, core::Decision decision, core::Reason reason,
                       std::string_view path, bool enforced, std::optional<uint32_t> uid) {
  ++verdicts_;
  const bool deny = decision == core::Decision::kDeny;
  // A verdict without a uid still counts everywhere else, so the user counts can add up to less
  // than verdicts_.
  if (uid) {
    UserCounts& u = users_[*uid];
    ++u.verdicts;
    if (deny) ++(enforced ? u.blocked : u.would_deny);
  }
  // Row 0 holds allows and row 1 denials; the reason's numeric value is the column and must stay
  // below kReasons.
  ++by_reason_[deny ? 1 : 0][static_cast<size_t>(reason)];
  // Raised only for denials, so blocked_ never exceeds denied_total() and the subtractions that
  // give would-deny cannot wrap. An allow with `enforced` set is not counted here.
  if (deny && enforced) ++blocked_;

  // The lookup uses the view itself, so a string is built only the first time a path appears.
  auto it = paths_.find(path);
  if (it == paths_.end()) it = paths_.emplace(std::string(path), PathCounts{}).first;
  PathCounts& p = it->second;
  ++p.verdicts;
  if (deny) (enforced ? p.blocked : p.would_deny).add(ts);

  const int64_t hour = hour_of(ts);
  // Verdicts that follow one another within an hour reuse the bucket without a map lookup. The
  // null test covers the first verdict, when last_hour_ does not yet stand for a bucket.
  if (last_bucket_ == nullptr || hour != last_hour_) {
    last_hour_ = hour;
    last_bucket_ = &hours_[hour];  // std::map: the pointer stays valid as buckets are added
  }
  ++(deny ? last_bucket_->deny : last_bucket_->allow);
}

namespace {

// The users with the most verdicts, at most `top`, the lower id first on a tie.
std::vector<std::pair<uint32_t, EventSummary::UserCounts>> most_active(
    const std::map<uint32_t, EventSummary::UserCounts>& users, size_t top) {
  // The map hands the users over in ascending id order, and the stable sort keeps that order among
  // equal counts: users 3 and 7 with 10 verdicts each stay 3, then 7.
  std::vector<std::pair<uint32_t, EventSummary::UserCounts>> out(users.begin(), users.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.verdicts > b.second.verdicts;
  });
  if (out.size() > top) out.resize(top);
  return out;
}

}  // namespace

std::string EventSummary::text(size_t top, UserNames* names) const {
  // Allows are what the denials leave. With 10 verdicts, 4 of them denials and 3 of those
  // enforced, the text shows allow 6, deny 4, blocked 3 and would-deny 1.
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
  const uint64_t deny = verdicts_ - allow;
  out += fmt::format("  denials : blocked {} (enforced), would-deny {} (not enforced)\n", blocked_,
                     deny - blocked_);

  const auto programs = most_verdicts(paths_, top);
  out += fmt::format("\ntop programs (most verdicts, at most {}):\n", top);
  if (programs.empty()) out += "  none\n";
  // The list is sorted by this count, so its first entry has the widest number and sets the column
  // for the rest.
  const size_t vw = programs.empty() ? 0 : width_of(programs.front()->second.verdicts);
  for (const Entry* e : programs) {
    out += fmt::format("  {:>{}}  {}\n", e->second.verdicts, vw, core::quoted(e->first));
  }

  const auto denied_list = [&](DenialsOf kind, std::string_view heading) {
    const auto denied = most_denied(paths_, top, kind);
    out += fmt::format("\n{}, at most {}):\n", heading, top);
    if (denied.empty()) out += "  none\n";
    const size_t dw = denied.empty() ? 0 : width_of((denied.front()->second.*kind).count);
    for (const Entry* e : denied) {
      const Denials& d = e->second.*kind;
      out += fmt::format("  {:>{}}  last {}  {}\n", d.count, dw, utc_date(d.last),
                         core::quoted(e->first));
    }
  };
  // The headings leave their parenthesis open; denied_list closes it after adding the limit.
  denied_list(kBlocked, "top blocked programs (most enforced denials");
  denied_list(kWouldDeny, "top would-deny programs (most denials not enforced");

  out += "\nverdicts per hour (UTC):\n";
  if (hours_.empty()) out += "  none\n";
  // Hours are listed by time, not by count, so the widest numbers have to be searched for first.
  size_t aw = 0, xw = 0;
  for (const auto& [hour, c] : hours_) {
    aw = std::max(aw, width_of(c.allow));
    xw = std::max(xw, width_of(c.deny));
  }
  // The map keeps the hours in time order. An hour without verdicts has no bucket and therefore no
  // line.
  for (const auto& [hour, c] : hours_) {
    out +=
        fmt::format("  {}  allow {:>{}}  deny {:>{}}\n", utc_hour(hour), c.allow, aw, c.deny, xw);
  }
  // The section is left out when no verdict carried a uid.
  if (!users_.empty()) {
    const auto users = most_active(users_, top);
    out += fmt::format("\nverdicts by user (most verdicts, at most {}):\n", top);
    const size_t uw = width_of(users.front().second.verdicts);
    for (const auto& [uid, c] : users) {
      out += fmt::format("  {:>{}}  blocked {}  would-deny {}  {}\n", c.verdicts, uw, c.blocked,
                         c.would_deny, names != nullptr ? names->label(uid) : std::to_string(uid));
    }
  }
  return out;
}

std::string EventSummary::json(size_t top, UserNames* names) const {
  const uint64_t deny = denied_total();
  // In these format strings a doubled brace prints as one. The object opened here for `reasons` is
  // closed by the piece that starts `top`.
  std::string out = fmt::format(
      R"({{"verdicts":{},"allow":{},"deny":{},"blocked":{},"would_deny":{},"reasons":{{)",
      verdicts_, verdicts_ - deny, deny, blocked_, deny - blocked_);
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
  // Every denial, enforced or not, in the list JSON readers have always had.
  out += R"(],"top_denied":[)";
  first = true;
  for (const Entry* e : most_denied_at_all(paths_, top)) {
    out += first ? R"({"path":)" : R"(,{"path":)";
    records::append_json_string(out, e->first);
    const Denials d = all_denials(e->second);
    out += fmt::format(R"(,"denied":{},"last_ts":{}}})", d.count, d.last);
    first = false;
  }
  // Each piece begins with the bracket that closes the list before it, so these blocks depend on
  // their order; the last of these two lists is closed by the `per_hour` piece.
  for (const auto& [kind, name] :
       {std::pair{kBlocked, "blocked"}, std::pair{kWouldDeny, "would_deny"}}) {
    out += fmt::format(R"(],"top_{}":[)", name);
    first = true;
    for (const Entry* e : most_denied(paths_, top, kind)) {
      out += first ? R"({"path":)" : R"(,{"path":)";
      records::append_json_string(out, e->first);
      const Denials& d = e->second.*kind;
      out += fmt::format(R"(,"{}":{},"last_ts":{}}})", name, d.count, d.last);
      first = false;
    }
  }
  out += R"(],"per_hour":[)";
  first = true;
  for (const auto& [hour, c] : hours_) {
    // The hour is given both as text and as `ts`, the second at which it begins.
    out += fmt::format(R"({}{{"hour":"{}","ts":{},"allow":{},"deny":{}}})", first ? "" : ",",
                       utc_hour(hour), hour, c.allow, c.deny);
    first = false;
  }
  out += ']';
  // Without user counts the `users` key is absent, not an empty list.
  if (!users_.empty()) {
    out += R"(,"users":[)";
    first = true;
    for (const auto& [uid, c] : most_active(users_, top)) {
      out += fmt::format(R"({}{{"uid":{})", first ? "" : ",", uid);
      // `user` is written only when a name is found; the uid is there either way, so readers
      // should key on that.
      if (auto name = names != nullptr ? names->name(uid) : std::nullopt) {
        out += R"(,"user":)";
        records::append_json_string(out, *name);
      }
      out += fmt::format(R"(,"verdicts":{},"blocked":{},"would_deny":{}}})", c.verdicts, c.blocked,
                         c.would_deny);
      first = false;
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

}  // namespace tervak::ctl
