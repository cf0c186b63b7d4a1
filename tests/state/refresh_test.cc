// Bundle refresh over a real data directory and inbox: which document ends up in force, which
// floors are recorded, what is cached, and every log line, for each way a cached and an offered
// document can meet.
#include "state/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/signed.h"
#include "platform/diag.h"
#include "platform/fs.h"
#include "state/history.h"
#include "state/persist_state.h"
#include "state/store.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::state {
namespace {

using core::AnchorCaps;
using core::Capability;
using core::DocKind;
using core::Mode;
using testing::log_lines;
using testing::read_file;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// Serves as both the stored time floor and the default wall clock, so a row that leaves the clock
// alone gives refresh no reason to move the time floor. Documents are issued 1000 seconds before
// it.
constexpr int64_t kNow = 1800000000;

// Signers by index; a row names them as kA, kB, kC.
enum SignerId { kA, kB, kC };
// The three signers are built once, on the first call, so a document's signature, its trust anchor
// and its floor key all come from the same key. The index is not checked: an id must be 0, 1 or 2.
const TestSigner& signer(int id) {
  static const TestSigner signers[] = {TestSigner(1), TestSigner(2), TestSigner(3)};
  return signers[id];
}

// The three scopes differ in which limit is set: none here, only the capability list in
// kPolicyOnly, only the mode in kAuditCeiling. The last two each limit something the other leaves
// open, so neither contains the other, and both are narrower than this one.
const AnchorCaps kUnrestricted{};
const AnchorCaps kPolicyOnly{std::vector{Capability::kPolicy}, std::nullopt};
const AnchorCaps kAuditCeiling{std::nullopt, Mode::kAudit};

// A policy document, described by what a row varies.
struct Doc {
  Doc(int signer_id, uint64_t v, int rules_variant = 0)
      : signer(signer_id), version(v), variant(rules_variant) {}
  // Works on a copy, so the const a3 shared by many rows is never changed.
  Doc expiring_at(int64_t t) const {
    Doc d = *this;
    d.not_after = t;
    return d;
  }
  // Only sets a flag here; bytes_of does the damage once the document has been signed.
  Doc with_broken_signature() const {
    Doc d = *this;
    d.broken_signature = true;
    return d;
  }

  // Index for signer(), not a key. It has no part in policy_of, so two documents that differ only
  // in signer describe equal policies.
  int signer;
  uint64_t version;
  int variant;  // a different variant has different rules at the same version
  Mode mode = Mode::kAudit;
  std::optional<int64_t> not_after;
  bool broken_signature = false;
};

// Gives both the content that gets signed and the value that tests compare the policy in force
// with. A field added to Doc has to be carried over here, or rows that vary it will all describe
// the same policy.
core::PolicyDoc policy_of(const Doc& d) {
  core::PolicyDoc p;
  p.policy_id = "baseline";
  p.version = d.version;
  p.issued_at = kNow - 1000;
  p.not_after = d.not_after;
  p.mode = d.mode;
  p.default_decision = core::Decision::kDeny;
  // The bound is inclusive, so there is at least one rule: variant 0 gives r0, variant 1 gives r0
  // and r1. That extra rule is what makes version 3 of variant 1 differ from version 3 of variant
  // 0.
  for (int i = 0; i <= d.variant; ++i) {
    core::Rule rule;
    rule.id = "r" + std::to_string(i);
    rule.action = core::Decision::kAllow;
    rule.match = core::MatchPath{"/usr/bin/*"};
    p.rules.push_back(rule);
  }
  return p;
}

// Tests call this more than once for the same Doc and compare the results with file contents, so
// signing must give the same bytes each time.
std::string bytes_of(const Doc& d) {
  core::SignedDocument envelope = testing::signed_policy(policy_of(d), signer(d.signer));
  // One bit is flipped after signing, so the envelope keeps its shape and its payload, and it is
  // verification that fails rather than decoding.
  if (d.broken_signature) envelope.signature[7] ^= 0x40;
  const auto bytes = core::encode_payload(envelope);
  return std::string(bytes.begin(), bytes.end());
}

// The kind is part of the key, so one signer has separate floors for policies and for packages.
std::string floor_key(int id, DocKind kind = DocKind::kPolicy) {
  return signer_floor_key(kind, signer(id).public_key());
}

// Counts replacements in the state directory and fails the cache write when told to.
class StateFs final : public platform::ForwardingFs {
 public:
  // Calls that are not overridden go straight to the real file system, so the tests can read the
  // results back from disk.
  StateFs() : ForwardingFs(platform::real_fs()) {}
  int renames = 0;          // of the cache and the state file
  int history_renames = 0;  // of the history of adopted policies (history.h)
  bool fail_cache_write = false;

  // The state directory is written relative to its descriptor: names, not paths.
  Result<void> sys_renameat(int od, const std::string& from, int nd,
                            const std::string& to) override {
    // Counting comes before the injected failure, so a refused rename counts too: the row with a
    // failing cache write expects one rename, not zero. The condition tests whether the name
    // parses as a history name, not what its version is.
    ++(policy_history_version(to) ? history_renames : renames);
    // Returning before the forward leaves the old cache file untouched. Only this exact name
    // fails; the state file and the history files can still be replaced.
    if (fail_cache_write && to == "policy.tvk") return std::unexpected(Error::os(ENOSPC));
    return ForwardingFs::sys_renameat(od, from, nd, to);
  }
};

// The captured diagnostic lines without their timestamps: "LEVEL target: message k=v".
// Each expected line equals its actual one, or, when it ends in '*', is a prefix of it.
void expect_log(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // A failed length check returns from this helper only, and the calling test goes on. It also
  // keeps the loop below from reading past the end of the shorter list.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].ends_with('*')) {
      // The star itself is cut off before comparing. It is meant for lines whose tail is system
      // error text, such as the failed rename.
      EXPECT_THAT(actual[i], ::testing::StartsWith(expected[i].substr(0, expected[i].size() - 1)));
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

// A data directory with a state file (time floor at kNow, so only refresh's own work writes),
// an optional cached policy, and an inbox.
class RefreshFixture {
 public:
  TempDir tmp;  // first: the paths below are made from it
  std::string data = tmp / "data";
  std::string state_dir = data + "/state";
  std::string inbox = tmp / "inbox";
  std::string cache = state_dir + "/policy.tvk";

  // The directories are made parent first, since mkdir creates one level at a time. The state file
  // is in place before a test opens a store, so the store starts from the given floors.
  explicit RefreshFixture(const PersistState& initial) {
    EXPECT_EQ(::mkdir(data.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(state_dir.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(inbox.c_str(), 0700), 0);
    write_file(state_dir + "/replay.json", to_json(initial));
  }

  // Opens for writing; the read-only view in the scenario table passes false instead. There is no
  // Store to return if opening fails, and ADD_FAILURE alone does not stop execution, hence the
  // abort.
  Store open(platform::Fs& fs) {
    auto store = Store::open_inner(data, true, std::nullopt, fs);
    if (!store) {
      ADD_FAILURE() << store.error().one_line();
      std::abort();
    }
    return std::move(*store);
  }
};

// Each pair is a signer index and a version, recorded as a policy floor. The legacy value goes
// under the plain kind name, with no signer attached, which is the case refresh has to bind to a
// signer itself.
PersistState state_with(const std::vector<std::pair<int, uint64_t>>& floors,
                        std::optional<uint64_t> legacy = std::nullopt) {
  PersistState s;
  s.format = 2;
  s.time_floor = kNow;
  for (const auto& [id, version] : floors) s.signers[floor_key(id)] = version;
  if (legacy) s.unattributed["policy"] = *legacy;
  return s;
}

struct Trust {
  int signer;
  AnchorCaps caps;
};

// A signer left out of the list is untrusted, even if a floor or a cached document of its own is
// present. Rows use this to model a removed key.
core::TrustAnchors anchors_of(const std::vector<Trust>& trusted) {
  core::TrustAnchors anchors;
  for (const auto& t : trusted) anchors.insert(signer(t.signer).anchor(t.caps));
  return anchors;
}

// Selects which bytes the cache must hold after the refresh. With kAsBefore and no cached
// document, the cache file must not exist at all.
enum class CacheAfter { kAsBefore, kOffered };

// Each row runs twice in separate directories, first through refresh on a writable store and then
// through refresh_view on a read-only one. The second run is compared with the results of the
// first, so a row states its expectations once.
TEST(Refresh, ScenarioTable) {
  struct Row {
    const char* name = {};
    // The setting:
    std::optional<Doc> cached = {};
    std::optional<Doc> offered = {};
    // Most rows are about one key, so signer kA without limits is the default; a row about scope
    // replaces the whole list.
    std::vector<Trust> anchors = {{kA, kUnrestricted}};
    std::vector<std::pair<int, uint64_t>> floors = {};  // signer floors before the refresh
    std::optional<uint64_t> legacy_floor = {};          // an unattributed policy floor
    int64_t wall_clock = kNow;
    bool fail_cache_write = false;
    // Expected:
    std::optional<Doc> in_force = {};
    // Stays empty for a cache that is merely below its floor: that row expects a warning and no
    // policy, but no rejection. A broken cached signature with nothing valid on offer does set it.
    std::optional<std::string> rejected = {};
    bool expired = false;
    std::map<std::string, uint64_t> floors_after = {};
    CacheAfter cache_after = CacheAfter::kAsBefore;
    // An adoption normally takes two, one for the cache and one for the state file with the raised
    // floor. Binding a legacy floor or restoring a missing one takes one, because the cache is
    // already right. History files are counted apart.
    int renames = 0;  // replacements in the state directory
    std::vector<std::string> log = {};
  };
  const Doc a3{kA, 3};
  const std::string applied = "INFO tervak_enforcer::apply: policy applied version=";
  const std::string warn = "WARN tervak_enforcer::apply: ";
  // Several rows change one thing from a neighbour to isolate a rule. With kB cached at 9 and kA
  // offering 5, kA wins if kB is policy-only, because a strictly narrower signer's floor does not
  // bind it. With equal scopes the same numbers are a rollback, have=9. If kA has its own floor of
  // 6, that refuses the 5 again, with have=6. Initializers must follow the order of the members,
  // and members left out keep their defaults.
  const Row rows[] = {
      {.name = "fresh adoption",
       .offered = a3,
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "3"}},
      {.name = "identical re-offer writes nothing",
       .cached = a3,
       .offered = a3,
       .floors = {{kA, 3}},
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}}},
      {.name = "identical re-offer re-asserts a missing floor",
       .cached = a3,
       .offered = a3,
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .renames = 1},
      {.name = "rollback from the same key",
       .cached = a3,
       .offered = Doc{kA, 2},
       .floors = {{kA, 3}},
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "policy rollback refused; keeping cache have=3 offered=2"}},
      {.name = "same version with changed rules",
       .cached = a3,
       .offered = Doc{kA, 3, 1},
       .floors = {{kA, 3}},
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "refused same-version policy with changed content; keeping cache "
                      "(possible tampering) version=3"}},
      {.name = "newer version from the same key",
       .cached = a3,
       .offered = Doc{kA, 4},
       .floors = {{kA, 3}},
       .in_force = Doc{kA, 4},
       .floors_after = {{floor_key(kA), 4}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "4"}},
      {.name = "a narrower-scoped key, whatever its version",
       .cached = a3,
       .offered = Doc{kB, 40},
       .anchors = {{kA, kUnrestricted}, {kB, kAuditCeiling}},
       .floors = {{kA, 3}},
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "policy signed by a narrower-scoped key may not supersede the one in "
                      "force; keeping cache version=40"}},
      {.name = "scope is judged before the floor",
       .cached = a3,
       .offered = Doc{kB, 2},
       .anchors = {{kA, kUnrestricted}, {kB, kAuditCeiling}},
       .floors = {{kA, 3}},
       .in_force = a3,
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "policy signed by a narrower-scoped key may not supersede the one in "
                      "force; keeping cache version=2"}},
      {.name = "a strictly broader key with a lower version",
       .cached = Doc{kB, 9},
       .offered = Doc{kA, 5},
       .anchors = {{kA, kUnrestricted}, {kB, kPolicyOnly}},
       .floors = {{kB, 9}},
       .in_force = Doc{kA, 5},
       .floors_after = {{floor_key(kA), 5}, {floor_key(kB), 9}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "5"}},
      {.name = "equal scopes bind each other",
       .cached = Doc{kB, 9},
       .offered = Doc{kA, 5},
       .anchors = {{kA, kUnrestricted}, {kB, kUnrestricted}},
       .floors = {{kB, 9}},
       .in_force = Doc{kB, 9},
       .floors_after = {{floor_key(kB), 9}},
       .log = {warn + "policy rollback refused; keeping cache have=9 offered=5"}},
      {.name = "a broader key is still bound by its own floor",
       .cached = Doc{kB, 9},
       .offered = Doc{kA, 5},
       .anchors = {{kA, kUnrestricted}, {kB, kPolicyOnly}},
       .floors = {{kB, 9}, {kA, 6}},
       .in_force = Doc{kB, 9},
       .floors_after = {{floor_key(kA), 6}, {floor_key(kB), 9}},
       .log = {warn + "policy rollback refused; keeping cache have=6 offered=5"}},
      {.name = "cached document below its floor",
       .cached = Doc{kA, 2},
       .floors = {{kA, 3}},
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "cached policy below anti-rollback floor; discarding "
                      "(tamper/partial-restore) have=3 cached=2"}},
      {.name = "broken cached signature",
       .cached = a3.with_broken_signature(),
       .floors = {{kA, 3}},
       .rejected = "signature verification failed",
       .floors_after = {{floor_key(kA), 3}},
       .log = {"ERROR tervak_enforcer::apply: cached policy rejected: signature verification "
               "failed; host is NOT enforcing (no policy in force) - re-sign the policy within "
               "this build's bounds (`tervak-ctl validate`)"}},
      {.name = "a valid offer replaces a broken cache silently",
       .cached = a3.with_broken_signature(),
       .offered = Doc{kA, 4},
       .floors = {{kA, 3}},
       .in_force = Doc{kA, 4},
       .floors_after = {{floor_key(kA), 4}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "4"}},
      {.name = "signer removed from the trust directory",
       .cached = a3,
       .offered = Doc{kB, 1},
       .anchors = {{kB, kUnrestricted}},
       .floors = {{kA, 3}},
       .in_force = Doc{kB, 1},
       .floors_after = {{floor_key(kA), 3}, {floor_key(kB), 1}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "1"}},
      {.name = "legacy floor bound to the cached signer",
       .cached = Doc{kA, 7},
       .legacy_floor = 7,
       .in_force = Doc{kA, 7},
       .floors_after = {{floor_key(kA), 7}},
       .renames = 1},
      {.name = "legacy floor above the cached version",
       .cached = Doc{kA, 7},
       .legacy_floor = 9,
       .floors_after = {{floor_key(kA), 9}},
       .renames = 1,
       .log = {warn + "cached policy below anti-rollback floor; discarding "
                      "(tamper/partial-restore) have=9 cached=7"}},
      {.name = "expired policy stays in force",
       .offered = a3.expiring_at(kNow - 100),
       .in_force = a3.expiring_at(kNow - 100),
       .expired = true,
       .floors_after = {{floor_key(kA), 3}},
       .cache_after = CacheAfter::kOffered,
       .renames = 2,
       .log = {applied + "3", warn + "active policy is past its validity window; still "
                                     "enforcing \u2013 renew/re-sign"}},
      {.name = "a clock set back a day keeps it expired",
       .cached = a3.expiring_at(kNow - 100),
       .floors = {{kA, 3}},
       .wall_clock = kNow - 86400,
       .in_force = a3.expiring_at(kNow - 100),
       .expired = true,
       .floors_after = {{floor_key(kA), 3}},
       .log = {warn + "active policy is past its validity window; still enforcing \u2013 "
                      "renew/re-sign"}},
      {.name = "a cache write that fails",
       .offered = a3,
       .fail_cache_write = true,
       .in_force = a3,
       .renames = 1,
       .log = {"ERROR tervak_enforcer::apply: could not cache last-known-good; enforcing in "
               "memory, on-disk cache is stale kind=\"Policy\" error=\"rename *",
               applied + "3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row, so no floor, cache or inbox file carries over from the row
    // before.
    RefreshFixture f(state_with(row.floors, row.legacy_floor));
    // Empty when nothing is cached, which the cache check further down reads as "no file".
    const std::string cached_bytes = row.cached ? bytes_of(*row.cached) : "";
    if (row.cached) write_file(f.cache, cached_bytes);
    const std::string offered_bytes = row.offered ? bytes_of(*row.offered) : "";
    if (row.offered) write_file(f.inbox + "/policy.tvk", offered_bytes);
    StateFs fs;
    fs.fail_cache_write = row.fail_cache_write;
    Store store = f.open(fs);
    const core::TrustAnchors anchors = anchors_of(row.anchors);

    std::ostringstream captured;
    // Capturing starts after the store is open, so the expected lines are those of the refresh
    // alone.
    diag::capture_for_test(captured, "info");
    const Active active = refresh(f.inbox, anchors, store, row.wall_clock);

    if (row.in_force) {
      // Guards the dereference on the next line. A failure here ends the whole test, so later rows
      // do not run.
      ASSERT_TRUE(active.policy.has_value());
      // Compares the entire document and not just the version, which is what tells the two
      // variants of version 3 apart.
      EXPECT_EQ(*active.policy, policy_of(*row.in_force));
    } else {
      EXPECT_FALSE(active.policy.has_value());
    }
    EXPECT_EQ(active.rejected, row.rejected);
    EXPECT_EQ(active.expired, row.expired);
    // Holds even for the row whose clock is a day behind: the wall clock says 1799913600, but the
    // stored floor of 1800000000 wins. That policy ended at 1799999900, so by the wall clock alone
    // it would look valid again.
    EXPECT_EQ(active.now, kNow);
    EXPECT_FALSE(active.package.has_value());
    // The whole map is compared, so a floor that was dropped, or one recorded for a refused
    // signer, fails the row. Floors of superseded or removed signers must survive.
    EXPECT_EQ(store.state().signers, FloorMap(row.floors_after.begin(), row.floors_after.end()));
    // A legacy floor has to move to the cached document's signer, not be copied. With 9 recorded
    // and version 7 cached, kA ends up with 9 and this map is empty.
    EXPECT_TRUE(store.state().unattributed.empty());
    EXPECT_EQ(fs.renames, row.renames);
    // What is on disk is what memory holds: the next start sees the same floors.
    auto reopened = parse_persist_state(read_file(f.state_dir + "/replay.json"));
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->signers, store.state().signers);
    const std::string cache_expected =
        row.cache_after == CacheAfter::kOffered ? offered_bytes : cached_bytes;
    struct stat st {};
    // Empty when nothing was cached and nothing offered reached the disk, as in the row whose
    // cache write fails. lstat does not follow links, so even a dangling link would count as a
    // file.
    if (cache_expected.empty()) {
      EXPECT_NE(::lstat(f.cache.c_str(), &st), 0) << "no cache file expected";
    } else {
      EXPECT_EQ(read_file(f.cache), cache_expected);
    }
    // The inbox is never changed.
    if (row.offered) {
      EXPECT_EQ(read_file(f.inbox + "/policy.tvk"), offered_bytes);
    }
    expect_log(log_lines(captured.str()), row.log);

    // The read-only view of the same directory decides the same and writes nothing.
    if (row.fail_cache_write) continue;  // the view never writes, so it cannot fail to
    // The first directory has already been changed by refresh, so the view gets its own copy of
    // the starting state.
    RefreshFixture v(state_with(row.floors, row.legacy_floor));
    if (row.cached) write_file(v.cache, cached_bytes);
    if (row.offered) write_file(v.inbox + "/policy.tvk", offered_bytes);
    const std::string state_before = read_file(v.state_dir + "/replay.json");
    StateFs view_fs;
    auto view_store = Store::open_inner(v.data, false, std::nullopt, view_fs);
    ASSERT_TRUE(view_store.has_value());
    const Active view = refresh_view(v.inbox, anchors, *view_store, row.wall_clock);
    EXPECT_EQ(view.policy, active.policy);
    EXPECT_EQ(view.rejected, active.rejected);
    EXPECT_EQ(view.expired, active.expired);
    // The view raises floors in memory only. After a fresh adoption it holds 3 for kA, while its
    // state file, checked below, is still the one it started with.
    EXPECT_EQ(view_store->state().signers, store.state().signers);
    EXPECT_EQ(view_fs.renames, 0);
    EXPECT_EQ(read_file(v.state_dir + "/replay.json"), state_before);
    if (row.cached) {
      EXPECT_EQ(read_file(v.cache), cached_bytes);
    } else {
      EXPECT_NE(::lstat(v.cache.c_str(), &st), 0);
    }
  }
}

// Every adoption is recorded in the history, the highest versions kept; the history is never a
// source of the policy in force, nor is it written where nothing was adopted.
TEST(Refresh, RecordsEachAdoptedPolicyInTheHistory) {
  RefreshFixture f(state_with({}));
  const auto anchors = anchors_of({{kA, kUnrestricted}});
  std::ostringstream captured;
  diag::capture_for_test(captured, "info");
  StateFs fs;
  Store store = f.open(fs);
  // Two more adoptions than the history keeps, so the two oldest must be gone: versions 1 to 7 go
  // in and 3 to 7 remain.
  for (uint64_t v = 1; v <= kPolicyHistoryKept + 2; ++v) {
    write_file(f.inbox + "/policy.tvk", bytes_of(Doc{kA, v}));
    ASSERT_EQ(refresh(f.inbox, anchors, store, kNow).policy->version, v);
  }
  // One history file is written per adoption, including the two that were later pruned.
  EXPECT_EQ(fs.history_renames, static_cast<int>(kPolicyHistoryKept) + 2);
  auto versions = policy_history_versions(store);
  ASSERT_TRUE(versions) << versions.error().one_line();
  EXPECT_EQ(*versions, (std::vector<uint64_t>{3, 4, 5, 6, 7}));
  // Version 5 is neither the newest nor the oldest kept, so this shows that an entry is found by
  // its version and holds the full signed envelope.
  auto bytes = read_policy_history(store, 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), bytes_of(Doc{kA, 5}));

  // The same bundle again is in force already: nothing new is recorded.
  ASSERT_EQ(refresh(f.inbox, anchors, store, kNow).policy->version, 7u);
  EXPECT_EQ(fs.history_renames, static_cast<int>(kPolicyHistoryKept) + 2);

  // A history file planted with a higher version puts nothing in force: the cache decides.
  write_file(f.state_dir + "/" + policy_history_name(9), bytes_of(Doc{kA, 9}));
  // With the inbox empty, the cache at version 7 and the planted file at version 9 are the only
  // candidates. Getting 7 shows that the history is not consulted.
  std::filesystem::remove(f.inbox + "/policy.tvk");
  EXPECT_EQ(refresh(f.inbox, anchors, store, kNow).policy->version, 7u);

  // Names that only look like history are left alone.
  EXPECT_EQ(policy_history_version("policy.history.7.tvk"), std::nullopt);
  EXPECT_EQ(policy_history_version(".policy.history.00000000000000000007.tvk.tmp"), std::nullopt);
  // The largest version has 20 decimal digits and must survive the trip through the file name.
  EXPECT_EQ(policy_history_version(policy_history_name(UINT64_MAX)), UINT64_MAX);
}

// After a failed cache write the bundle was in force in memory only; the next start falls back
// to the old cache and adopts the inbox bundle again.
TEST(Refresh, FailedCacheWriteIsRetriedAtTheNextStart) {
  RefreshFixture f(state_with({{kA, 3}}));
  write_file(f.cache, bytes_of(Doc{kA, 3}));
  write_file(f.inbox + "/policy.tvk", bytes_of(Doc{kA, 4}));
  const auto anchors = anchors_of({{kA, kUnrestricted}});
  std::ostringstream captured;
  diag::capture_for_test(captured, "info");
  {
    // The inner scope ends the first store before the second opens, so the second start knows only
    // what is on disk.
    StateFs fs;
    fs.fail_cache_write = true;
    Store store = f.open(fs);
    const Active first = refresh(f.inbox, anchors, store, kNow);
    ASSERT_TRUE(first.policy.has_value());
    EXPECT_EQ(first.policy->version, 4u);
    // The floor may only rise once the cache holds the new version. Had it been raised to 4 while
    // the cache still held 3, the next start would discard that cache as below its floor.
    EXPECT_EQ(store.state().signers.at(floor_key(kA)), 3u) << "floor not raised";
  }
  StateFs fs;
  Store store = f.open(fs);
  const Active second = refresh(f.inbox, anchors, store, kNow);
  ASSERT_TRUE(second.policy.has_value());
  EXPECT_EQ(second.policy->version, 4u);
  EXPECT_EQ(store.state().signers.at(floor_key(kA)), 4u);
  // The retry has to repair the disk as well: cache and floor now agree on 4.
  EXPECT_EQ(read_file(f.cache), bytes_of(Doc{kA, 4}));
}

// The offered bundle is cached in canonical form, whatever encoding the inbox file used.
TEST(Refresh, CachesTheCanonicalEnvelope) {
  RefreshFixture f(state_with({}));
  const core::SignedDocument envelope = testing::signed_policy(policy_of(Doc{kA, 3}), signer(kA));
  // The same envelope with its members in another order and the key id as a byte string.
  std::vector<uint8_t> odd = {0xa4};
  // Writes a CBOR text string whose length is added into its first byte, which works for up to 23
  // characters. "signature" has 9, so it starts with 0x69.
  auto text = [&](std::string_view s) {
    odd.push_back(static_cast<uint8_t>(0x60 + s.size()));
    // Byte by byte: g++ 12 at -O3 misreads a range insert into this growing vector as out of
    // bounds (-Warray-bounds).
    for (const char c : s) odd.push_back(static_cast<uint8_t>(c));
  };
  auto bytes = [&](std::span<const uint8_t> b) {
    // This head is followed by a two-byte length, high byte first, whatever the size: 300 bytes
    // would give 0x01 0x2c. Short strings therefore get a longer head than they need, one more way
    // this encoding departs from the canonical one.
    odd.push_back(0x59);
    odd.push_back(static_cast<uint8_t>(b.size() >> 8));
    odd.push_back(static_cast<uint8_t>(b.size()));
    odd.insert(odd.end(), b.begin(), b.end());
  };
  text("signature");
  bytes(envelope.signature);
  text("payload");
  bytes(envelope.payload);
  text("algo");
  odd.push_back(0x01);
  text("key_id");
  bytes(envelope.key_id);
  // Without this check, a mistake in the hand-built bytes would show up below as a bundle that was
  // not adopted, which looks like a fault in refresh.
  ASSERT_TRUE(core::decode_payload(odd).has_value()) << "the fixture must still decode";
  write_file(f.inbox + "/policy.tvk", std::string(odd.begin(), odd.end()));

  Store store = f.open(platform::real_fs());
  std::ostringstream captured;
  diag::capture_for_test(captured, "info");
  const Active active = refresh(f.inbox, anchors_of({{kA, kUnrestricted}}), store, kNow);
  ASSERT_TRUE(active.policy.has_value());
  const auto canonical = core::encode_payload(envelope);
  // Signature and payload are the same in both encodings, so only the wrapping can differ.
  // Equality with the re-encoded envelope shows that the inbox bytes were not simply copied.
  EXPECT_EQ(read_file(f.cache), std::string(canonical.begin(), canonical.end()));
}

// Update descriptors: the platform filter, their own floors under "package", and a cached
// descriptor that fails verification is dropped without a rejection reason.
TEST(Refresh, UpdateDescriptors) {
  // Only the version and the platform vary; the other fields are fixed filler that every row
  // shares.
  auto descriptor = [](uint64_t version, core::Platform platform) {
    core::PackageDoc d;
    d.package_id = "tervak-agent";
    d.version = version;
    d.agent_version = "0.0.3";
    d.platform = std::move(platform);
    d.artifact_bytes = 10;
    return d;
  };
  auto envelope_bytes = [](const core::PackageDoc& d, const TestSigner& s) {
    const auto b = testing::signed_package_envelope(d, s);
    return std::string(b.begin(), b.end());
  };
  const core::Platform host = core::host_platform();
  // Same operating system, different architecture, and computed from the host so that it is
  // foreign on whichever machine runs the test.
  const core::Platform other{host.os, host.arch == "x86_64" ? "aarch64" : "x86_64"};

  struct Row {
    const char* name;
    std::optional<core::PackageDoc> cached;
    std::optional<core::PackageDoc> offered;
    // Also the expected package floor: the version in force and the recorded floor must agree, and
    // when it is empty no floor may exist.
    std::optional<uint64_t> in_force;
    std::vector<std::string> log;
  } rows[] = {
      {"for this host",
       {},
       descriptor(5, host),
       5,
       {"INFO tervak_enforcer::apply: agent-update applied version=5"}},
      {"for another architecture",
       {},
       descriptor(5, other),
       {},
       {"WARN tervak_enforcer::apply: agent-update is not for this host; ignoring"}},
      {"for another architecture, the one in force stays",
       descriptor(4, host),
       descriptor(5, other),
       4,
       {"WARN tervak_enforcer::apply: agent-update is not for this host; ignoring"}},
      {"rollback",
       descriptor(4, host),
       descriptor(3, host),
       4,
       {"WARN tervak_enforcer::apply: agent-update rollback refused; keeping cache have=4 "
        "offered=3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PersistState initial = state_with({});
    // Seeds the floor that an earlier adoption of the cached descriptor would have left, under the
    // package kind.
    if (row.cached) initial.signers[floor_key(kA, DocKind::kPackage)] = row.cached->version;
    RefreshFixture f(initial);
    if (row.cached)
      write_file(f.state_dir + "/update.tvk", envelope_bytes(*row.cached, signer(kA)));
    if (row.offered) write_file(f.inbox + "/update.tvk", envelope_bytes(*row.offered, signer(kA)));
    Store store = f.open(platform::real_fs());
    std::ostringstream captured;
    diag::capture_for_test(captured, "info");
    const Active active = refresh(f.inbox, anchors_of({{kA, kUnrestricted}}), store, kNow);

    EXPECT_FALSE(active.policy.has_value());
    EXPECT_FALSE(active.rejected.has_value());
    if (row.in_force) {
      ASSERT_TRUE(active.package.has_value());
      EXPECT_EQ(active.package->version, *row.in_force);
      // In the row that offers version 5 for another architecture, the floor must stay at 4.
      // Raising it for an ignored descriptor would put the one in force below its own floor.
      EXPECT_EQ(store.state().signers.at(floor_key(kA, DocKind::kPackage)), *row.in_force);
    } else {
      EXPECT_FALSE(active.package.has_value());
      // A descriptor for another host leaves no trace in the floors, even though its signature is
      // good.
      EXPECT_TRUE(store.state().signers.empty());
    }
    expect_log(log_lines(captured.str()), row.log);
  }
}

// A cached descriptor that no longer verifies is dropped silently: only a policy is worth the
// loud rejection.
TEST(Refresh, BrokenCachedDescriptorLeavesNoReason) {
  RefreshFixture f(state_with({}));
  write_file(f.state_dir + "/update.tvk", "garbage");
  Store store = f.open(platform::real_fs());
  std::ostringstream captured;
  diag::capture_for_test(captured, "info");
  const Active active = refresh(f.inbox, anchors_of({{kA, kUnrestricted}}), store, kNow);
  EXPECT_FALSE(active.package.has_value());
  EXPECT_FALSE(active.rejected.has_value());
  // The whole output must be empty, at info level too. A cached policy with a broken signature, by
  // contrast, logs an error and sets the rejection reason.
  EXPECT_EQ(captured.str(), "");
}

// Which recorded floors bind a document, by the scope of its signer.
TEST(FloorFor, BindsEqualBroaderAndIncomparableSignersOnly) {
  // Lists a capability other than kPolicy and sets no mode ceiling, so it overlaps kPolicyOnly
  // without either containing the other.
  const AnchorCaps kUpdateOnly{std::vector{Capability::kUpdate}, std::nullopt};
  RefreshFixture f(state_with({}));
  Store store = f.open(platform::real_fs());
  store.state().unattributed["policy"] = 2;
  // Each floor has a different value, so the result tells which one was used. Those that must not
  // count, 30, 40 and 50, are the largest, so letting one in would change every expected maximum.
  store.state().signers[floor_key(kA)] = 10;                     // unrestricted
  store.state().signers[floor_key(kB)] = 20;                     // policy only
  store.state().signers[floor_key(kC)] = 30;                     // no longer trusted
  // 'z' is not a hex digit, so this entry has the length of a key but names none.
  store.state().signers["policy:" + std::string(64, 'z')] = 40;  // malformed key
  store.state().signers[floor_key(kA, DocKind::kPackage)] = 50;  // another kind
  const auto anchors = anchors_of({{kA, kUnrestricted}, {kB, kPolicyOnly}});

  // The answer is the highest floor that binds. For kUnrestricted, kB's 20 is skipped as strictly
  // narrower and 10 remains. For the other three scopes kB is equal or incomparable, so its 20
  // counts and beats kA's 10.
  struct Case {
    const char* name;
    AnchorCaps caps;
    uint64_t expected;
  } cases[] = {
      {"unrestricted: the policy-only floor is strictly narrower", kUnrestricted, 10},
      {"policy only: bound by the broader and the equal", kPolicyOnly, 20},
      {"audit ceiling: incomparable with policy-only", kAuditCeiling, 20},
      {"update only: incomparable with policy-only", kUpdateOnly, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(floor_for(store, anchors, DocKind::kPolicy, c.caps), c.expected);
  }
  // With the signer floors gone, the unattributed 2 is all that is left, and it binds even an
  // unrestricted signer. In the cases above it was hidden by larger values.
  store.state().signers.clear();
  EXPECT_EQ(floor_for(store, anchors, DocKind::kPolicy, kUnrestricted), 2u) << "unattributed";
}

}  // namespace
}  // namespace tervak::state
