// The folding of repeated verdict lines: which verdicts are logged at once, which are counted,
// and when a count comes out, with time passed in.
#include "recording/verdict_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervak::recording {
namespace {

using core::Decision;
using Repeat = VerdictFold::Repeat;

// Nanoseconds in a second: the fold is given both its window and its times in this unit.
constexpr uint64_t kSecond = 1'000'000'000;

// The last member is the blocked flag, which is part of the key: the same path and decision with
// the other flag opens a window of its own.
VerdictFold::Key deny(const char* path) { return {path, Decision::kDeny, true}; }
VerdictFold::Key allow(const char* path) { return {path, Decision::kAllow, false}; }

// One call on the fold and what it must answer. closed lists the counts that the call hands back;
// a count covers the repeats, not the first verdict, which was logged.
struct FoldStep {
  enum Op { kOffer, kExpire, kDrain } op;
  VerdictFold::Key key;
  // A double, so that a step can fall just short of the window's end, as 9.9 does.
  double at_s;   // seconds on the monotonic clock (unused by kDrain)
  bool log_now;  // kOffer only
  std::vector<Repeat> closed;
};

struct FoldCase {
  const char* name;
  size_t max_keys;
  std::vector<FoldStep> steps;
};

// A window runs 10 seconds from its first verdict, and repeats do not extend it: opened at 0 and
// repeated at 1 and 9.5, it is still open at 9.9 and closes at 10 with a count of 2. The end
// itself is outside the window, so an offer at exactly 10 is logged anew.
TEST(VerdictFold, Table) {
  using S = FoldStep;
  // In the full-table case the limit is 2. /c at 3 pushes out /a, which hands back its one repeat;
  // /a at 4 is then a new key and pushes out /b, which had no repeats and so gives nothing. In the
  // last case the reading 3 precedes the start at 5, where a plain unsigned 3 - 5 would wrap to a
  // huge age and end the window.
  const FoldCase cases[] = {
      {"repeats inside the window are counted and come out when it ends",
       8,
       {{S::kOffer, deny("/a"), 0, true, {}},
        {S::kOffer, deny("/a"), 1, false, {}},
        {S::kOffer, deny("/a"), 9.5, false, {}},
        {S::kExpire, {}, 9.9, false, {}},
        {S::kExpire, {}, 10, false, {{deny("/a"), 2}}},
        {S::kExpire, {}, 30, false, {}}}},
      {"a verdict after the window is logged again, the window's count first",
       8,
       {{S::kOffer, deny("/a"), 0, true, {}},
        {S::kOffer, deny("/a"), 5, false, {}},
        {S::kOffer, deny("/a"), 12, true, {{deny("/a"), 1}}},
        {S::kDrain, {}, 0, false, {}}}},
      {"a window without repeats closes without a line",
       8,
       {{S::kOffer, deny("/a"), 0, true, {}}, {S::kOffer, deny("/a"), 10, true, {}}}},
      {"another decision or blocked flag is another kind",
       8,
       {{S::kOffer, deny("/a"), 0, true, {}},
        {S::kOffer, allow("/a"), 1, true, {}},
        {S::kOffer, {"/a", Decision::kDeny, false}, 2, true, {}},
        {S::kOffer, deny("/b"), 3, true, {}},
        {S::kDrain, {}, 0, false, {}}}},
      {"the drain at stop gives every open count, oldest first",
       8,
       {{S::kOffer, deny("/a"), 0, true, {}},
        {S::kOffer, allow("/b"), 1, true, {}},
        {S::kOffer, allow("/b"), 2, false, {}},
        {S::kOffer, deny("/a"), 3, false, {}},
        {S::kOffer, allow("/b"), 4, false, {}},
        {S::kDrain, {}, 0, false, {{deny("/a"), 1}, {allow("/b"), 2}}},
        {S::kDrain, {}, 0, false, {}}}},
      {"a full table closes its oldest window early, keeping its count",
       2,
       {{S::kOffer, deny("/a"), 0, true, {}},
        {S::kOffer, deny("/a"), 1, false, {}},
        {S::kOffer, deny("/b"), 2, true, {}},
        {S::kOffer, deny("/c"), 3, true, {{deny("/a"), 1}}},
        {S::kOffer, deny("/a"), 4, true, {}},
        {S::kDrain, {}, 0, false, {}}}},
      {"a clock reading behind the window's start counts as inside it",
       8,
       {{S::kOffer, deny("/a"), 5, true, {}},
        {S::kOffer, deny("/a"), 3, false, {}},
        {S::kExpire, {}, 4, false, {}},
        {S::kExpire, {}, 15, false, {{deny("/a"), 1}}}}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fold, so no window carries over; the steps of one case share it and
    // must run in order.
    VerdictFold fold(10 * kSecond, c.max_keys);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const FoldStep& s = c.steps[i];
      const auto at = static_cast<uint64_t>(s.at_s * kSecond);
      switch (s.op) {
        case FoldStep::kOffer: {
          const VerdictFold::Offer got = fold.offer(s.key, at);
          EXPECT_EQ(got.log_now, s.log_now);
          EXPECT_EQ(got.closed, s.closed);
          break;
        }
        case FoldStep::kExpire:
          EXPECT_EQ(fold.expire(at), s.closed);
          break;
        case FoldStep::kDrain:
          // Draining also empties the fold, so a second drain in a row must return nothing.
          EXPECT_EQ(fold.drain(), s.closed);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace tervak::recording
