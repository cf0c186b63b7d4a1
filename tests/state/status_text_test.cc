// The status text, as golden text: the fixed first lines, each of the four policy lines, and the
// update line with its validity suffix judged against the refresh's effective time.
#include "state/status_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/status_golden.h"

namespace tervak::state {
namespace {

// Both tests use this one instant as `now`, and the validity windows are offsets from it, so the
// results don't depend on the wall clock.
constexpr int64_t kT = 1800000000;

using ::tervak::testing::status_head;

// The golden lines spell these values out as `corp-baseline v7 mode=Audit default=Deny rules=3`,
// so a change here needs the same change there. Only the number of rules is printed, hence three
// empty ones.
core::PolicyDoc policy() {
  core::PolicyDoc p;
  p.policy_id = "corp-baseline";
  p.version = 7;
  p.mode = core::Mode::kAudit;
  p.default_decision = core::Decision::kDeny;
  p.rules.resize(3);
  return p;
}

// An empty bound leaves that side of the validity window open. The other fields are fixed because
// the golden update line repeats them.
core::PackageDoc descriptor(std::optional<int64_t> not_before, std::optional<int64_t> not_after) {
  core::PackageDoc d;
  d.package_id = "tervak-agent";
  d.version = 12;
  d.agent_version = "0.0.3";
  d.platform = {"linux", "x86_64"};
  d.not_before = not_before;
  d.not_after = not_after;
  return d;
}

// No case sets a package, and the whole text is compared, so this also proves that no update line
// appears without one.
TEST(Status, PolicyLines) {
  struct Case {
    const char* name;
    Active active;
    // The floor decides the line only when there is neither a policy nor a rejection: 7 then gives
    // LOST and 0 gives NONE.
    uint64_t floor;
    std::string policy_line;
  };
  Active in_force{.policy = policy(), .now = kT};
  Active expired{.policy = policy(), .now = kT, .expired = true};
  Active rejected{.rejected = "signature verification failed", .now = kT};
  // A rejection is only recorded when nothing is in force, but the active line still wins.
  Active both{.policy = policy(), .rejected = "x", .now = kT};
  // Texts of a document are escaped: an id that would turn the line around, a reason that would
  // forge a line of its own.
  core::PolicyDoc hostile_policy = policy();
  // These bytes are the UTF-8 form of U+202E. The last hex escape ends at `l` because that is no
  // hex digit; a letter from a to f there would be taken into the escape.
  hostile_policy.policy_id = "corp\xe2\x80\xaelanretni";
  Active hostile{.policy = hostile_policy, .now = kT};
  Active hostile_reason{.rejected = "bad id \"a\xe2\x81\xa6\"\nagent          : running",
                        .now = kT};
  const Case cases[] = {
      {"active", in_force, 7,
       "policy         : corp-baseline v7 mode=Audit default=Deny rules=3\n"},
      {"active and expired", expired, 7,
       "policy         : corp-baseline v7 mode=Audit default=Deny rules=3  [EXPIRED \u2013 still "
       "enforcing, re-sign]\n"},
      {"active wins over everything", both, 9,
       "policy         : corp-baseline v7 mode=Audit default=Deny rules=3\n"},
      {"rejected", rejected, 7,
       "policy         : REJECTED - signature verification failed; NOT enforcing, re-sign within "
       "this build's bounds\n"},
      {"an id escaped", hostile, 7,
       "policy         : corp\\u{202e}lanretni v7 mode=Audit default=Deny rules=3\n"},
      {"a reason escaped", hostile_reason, 7,
       "policy         : REJECTED - bad id \"a\\u{2066}\"\\nagent          : running; NOT "
       "enforcing, re-sign within this build's bounds\n"},
      {"lost", Active{.now = kT}, 7,
       "policy         : LOST - a policy was committed (floor v7) but none now loads; FAIL-CLOSED "
       "default-deny, investigate tampering\n"},
      {"none", Active{.now = kT}, 0,
       "policy         : NONE (fail-closed: default-deny under enforce once provisioned)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_status(c.active, c.floor, false), status_head() + c.policy_line);
  }
}

TEST(Status, UpdateLineWithItsValidity) {
  struct Case {
    const char* name;
    // Both bounds are inclusive: with `now` at kT, a window from kT to kT is valid, a start of kT
    // + 1 is not yet valid and an end of kT - 1 has expired.
    std::optional<int64_t> not_before, not_after;
    const char* suffix;
  } cases[] = {
      {"no window", {}, {}, ""},
      {"within the window", kT - 10, kT + 10, ""},
      {"boundaries count as valid", kT, kT, ""},
      {"not yet valid", kT + 1, {}, " [NOT YET VALID]"},
      {"expired", {}, kT - 1, " [EXPIRED - stage-update will refuse it]"},
      {"both: not yet valid is tested first", kT + 1, kT - 1, " [NOT YET VALID]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Active active{.package = descriptor(c.not_before, c.not_after), .now = kT};
    EXPECT_EQ(format_status(active, 0, false),
              status_head() +
                  "policy         : NONE (fail-closed: default-deny under enforce once "
                  "provisioned)\n"
                  "update         : tervak-agent v12 agent=0.0.3 linux/x86_64 verified "
                  "descriptor" +
                  c.suffix +
                  "; NOT installed - verify with stage-update, install with the platform "
                  "installer\n");
  }
}

}  // namespace
}  // namespace tervak::state
