// The start-up path from the options to the command context: its order, what it leaves behind
// when it fails, the writer lock, and a hostile inbox that must never keep the agent from
// starting with its last known good policy.
#include "agent/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/status.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using testing::exists;
using ::testing::HasSubstr;
using testing::log_lines;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// The fixed clock and the expected time floor share this value, so repeated starts see the same
// now and the floor can be compared exactly.
constexpr int64_t kNow = 1800000000;

std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The tests vary only the version, so that number alone tells which policy is in force. It carries
// no rules, hence the rules=0 in the expected status line.
core::PolicyDoc policy(uint64_t version) {
  core::PolicyDoc p;
  p.policy_id = "baseline";
  p.version = version;
  p.mode = core::Mode::kEnforce;
  p.default_decision = core::Decision::kAllow;
  return p;
}

// Accounts, clock and log capture outlive a single start, so a test can start the agent several
// times over the same directories.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { diag::capture_for_test(captured_, "info"); }

  // A host with a trust directory holding the operator's key, and an empty inbox.
  void provision() {
    ASSERT_EQ(::mkdir(common_.data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(trust_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(common_.inbox.c_str(), 0700), 0);
    const auto& key = operator_.public_key();
    write_file(trust_ + "/operator.pub", std::string(key.begin(), key.end()));
  }
  void offer(const std::string& bytes) { write_file(common_.inbox + "/policy.tvk", bytes); }
  std::string signed_policy(uint64_t version, const TestSigner& signer) {
    return as_text(testing::signed_policy_envelope(policy(version), signer));
  }
  Result<Ctx> start() {
    return bootstrap(common_,
                     BootstrapSeam{.accounts = accounts_, .clock = clock_, .anchors_env = nullptr});
  }
  Ctx start_ok() {
    auto ctx = start();
    // Without a context there is nothing to return, and the ASSERT macros cannot be used in a
    // function that returns a value; the error text is recorded before the abort so that the cause
    // still shows.
    if (!ctx) {
      ADD_FAILURE() << ctx.error().one_line();
      std::abort();
    }
    return std::move(*ctx);
  }

  // Only names the paths and creates nothing, so a test can check afterwards whether start-up
  // created the data directory.
  static Common common_in(const TempDir& tmp) {
    Common c;
    c.data = tmp / "data";
    c.inbox = tmp / "inbox";
    return c;
  }

  // Declaration order matters: common_ is built from tmp_ and trust_ from common_, so reordering
  // them would read a member not yet constructed.
  TempDir tmp_;
  Common common_ = common_in(tmp_);
  std::string trust_ = common_.data + "/trust";
  TestSigner operator_{7};
  platform::FakeAccounts accounts_;
  platform::FixedClock clock_{kNow};
  std::ostringstream captured_;
};

TEST_F(BootstrapTest, BuildsTheContextFromTheOptions) {
  provision();
  offer(signed_policy(3, operator_));
  const Ctx ctx = start_ok();
  ASSERT_TRUE(ctx.active.policy.has_value());
  EXPECT_EQ(ctx.active.policy->version, 3u);
  EXPECT_EQ(ctx.active.now, kNow);
  EXPECT_TRUE(ctx.store.writable());
  EXPECT_EQ(ctx.store.dir(), common_.data + "/state");
  EXPECT_EQ(ctx.store.state().time_floor, kNow);
  EXPECT_EQ(ctx.inbox, common_.inbox);
  ASSERT_EQ(ctx.anchors.size(), 1u);
  EXPECT_EQ(ctx.anchors.anchors()[0].public_key, operator_.public_key());
  EXPECT_FALSE(ctx.egresses);
  EXPECT_EQ(log_lines(captured_.str()),
            std::vector<std::string>{"INFO tervak_enforcer::apply: policy applied version=3"});
}

TEST_F(BootstrapTest, TrustDirectoryOptionOverridesTheDefault) {
  provision();
  const std::string elsewhere = tmp_ / "keys";
  // After the rename nothing is left at the default place, so start can find the key only through
  // the option.
  ASSERT_EQ(::rename(trust_.c_str(), elsewhere.c_str()), 0);
  EXPECT_EQ(trust_dir_of(common_), trust_);
  common_.trust_dir = elsewhere;
  EXPECT_EQ(trust_dir_of(common_), elsewhere);
  EXPECT_TRUE(start().has_value());
}

// Steps 1 and 2 only read: when they fail, the data directory has not been touched.
TEST_F(BootstrapTest, FailuresBeforeTheStoreWriteNothing) {
  // The second case has two faults at once, no key and an unknown group; the anchor error it
  // expects is what proves the order of the steps. {trust} stands for a path known only inside the
  // loop.
  struct Case {
    const char* name;
    bool with_key;
    std::optional<std::string> reader_group;
    std::string error;
  } cases[] = {
      {"no anchors",
       false,
       {},
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in {trust}, or set TERVAK_ANCHORS)"},
      {"anchors come before the reader group", false, "nosuch",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in {trust}, or set TERVAK_ANCHORS)"},
      {"unknown reader group", true, "nosuch",
       "--reader-group nosuch: no such group; refusing to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Common common = common_in(tmp);
    common.reader_group = c.reader_group;
    // The trust directory sits beside data, not inside it, because the key must exist while data
    // must not.
    common.trust_dir = tmp / "trust";
    if (c.with_key) {
      ASSERT_EQ(::mkdir(common.trust_dir->c_str(), 0700), 0);
      const auto& key = operator_.public_key();
      write_file(*common.trust_dir + "/k.pub", std::string(key.begin(), key.end()));
    }
    auto ctx = bootstrap(
        common, BootstrapSeam{.accounts = accounts_, .clock = clock_, .anchors_env = nullptr});
    ASSERT_FALSE(ctx.has_value());
    std::string expected = c.error;
    // 7 is the length of {trust}. The unknown group case has no placeholder, so find gives npos
    // and its text is compared as it is.
    if (auto at = expected.find("{trust}"); at != std::string::npos) {
      expected.replace(at, 7, *common.trust_dir);
    }
    EXPECT_EQ(ctx.error().one_line(), expected);
    EXPECT_FALSE(exists(common.data)) << "nothing may be created";
  }
}

TEST_F(BootstrapTest, ReaderGroupIsResolvedBeforeTheStoreOpens) {
  provision();
  // A group held as a supplementary group by a user is not dedicated: refused before the
  // state directory exists.
  accounts_.add_group("staff", 4242);
  // Group 4242 is neither group 0 nor anyone's primary group (alice's is 1000), so her
  // supplementary membership is the one reason for refusal.
  accounts_.add_account("alice", 1000, 1000, {4242});
  common_.reader_group = "staff";
  auto ctx = start();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_THAT(ctx.error().one_line(), StartsWith("--reader-group staff: gid 4242 is not a "
                                                 "dedicated group (members: alice)"));
  EXPECT_FALSE(exists(common_.data + "/state"));
}

TEST_F(BootstrapTest, OneWriterPerDataDirectory) {
  provision();
  // first has to stay in scope: its store holds the writer lock that the second start must run
  // into.
  const Ctx first = start_ok();
  auto second = start();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().one_line(),
            common_.data +
                "/state/lock is held by another tervak-enforcer process; refusing a second writer "
                "(for a read-only view use `tervak-ctl status --data <dir>`)");
}

// The floors are gone but the cache shows the agent ran before: start-up is refused.
TEST_F(BootstrapTest, FailsClosedWhenTheFloorsAreGone) {
  provision();
  // This start leaves a sealed cache behind, and its context ends with the block, which frees the
  // lock; the later refusal is therefore about the missing file and not about a second writer.
  offer(signed_policy(3, operator_));
  { const Ctx ctx = start_ok(); }
  ASSERT_EQ(::unlink((common_.data + "/state/replay.json").c_str()), 0);
  auto ctx = start();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_THAT(ctx.error().one_line(),
              HasSubstr("is missing but sealed caches or the event log exist; refusing to start "
                        "(fail-closed)"));
}

// Whatever sits in the inbox, the agent starts with its last known good policy, logs one WARN
// with the reason, and its posture says what is in force.
TEST_F(BootstrapTest, HostileInboxNeverStopsStartUp) {
  provision();
  offer(signed_policy(3, operator_));
  { const Ctx ctx = start_ok(); }
  const std::string bundle = common_.inbox + "/policy.tvk";
  const std::string update = common_.inbox + "/update.tvk";
  const TestSigner stranger(8);

  // plant is a function, so it runs only after the loop has cleared the inbox. The huge file has
  // 4194305 bytes, one more than the 4194304-byte cap.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string warning;  // the whole line, or its start when it ends in '*'
  } cases[] = {
      {"symbolic link to a valid bundle",
       [&] {
         // The target is a valid, newer policy: had the link been followed, version 4 would be in
         // force and the check for version 3 would fail.
         write_file(tmp_ / "v4.tvk", signed_policy(4, operator_));
         ASSERT_EQ(::symlink((tmp_ / "v4.tvk").c_str(), bundle.c_str()), 0);
       },
       "WARN tervak_enforcer::apply: bundle fetch failed; keeping cache error=\"open " + bundle +
           ": *"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0); },
       "WARN tervak_enforcer::apply: bundle fetch failed; keeping cache error=\"" + bundle +
           " is not a regular file\""},
      {"directory", [&] { ASSERT_EQ(::mkdir(bundle.c_str(), 0700), 0); },
       "WARN tervak_enforcer::apply: bundle fetch failed; keeping cache error=\"" + bundle +
           " is not a regular file\""},
      {"huge file", [&] { write_file(bundle, std::string(4194305, 'x')); },
       "WARN tervak_enforcer::apply: bundle fetch failed; keeping cache error=\"" + bundle +
           " is over the 4194304-byte cap\""},
      {"garbage", [&] { write_file(bundle, "\xa4garbage"); },
       "WARN tervak_enforcer::apply: bundle fetch failed; keeping cache error=\"decode " + bundle +
           ": malformed document: decode: *"},
      {"valid signature from an unknown key", [&] { offer(signed_policy(9, stranger)); },
       "WARN tervak_enforcer::apply: rejecting bundle; keeping cache error=\"no trust anchor for "
       "this key id\""},
      {"an update descriptor in place of a policy",
       [&] {
         // The operator's own key signs the descriptor, so the key id is known and the refusal
         // comes from the kind of document.
         core::PackageDoc d;
         d.package_id = "agent";
         d.version = 9;
         d.platform = core::host_platform();
         offer(as_text(testing::signed_package_envelope(d, operator_)));
       },
       "WARN tervak_enforcer::apply: rejecting bundle; keeping cache error=\"signature "
       "verification failed\""},
      {"a policy in place of an update descriptor",
       [&] {
         // Offering version 3 again, which is already in force, logs nothing, so the single
         // warning expected belongs to the update descriptor.
         offer(signed_policy(3, operator_));
         write_file(update, signed_policy(9, operator_));
       },
       "WARN tervak_enforcer::apply: rejecting bundle; keeping cache error=\"signature "
       "verification failed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(update.c_str());
    // unlink removes the file, link or FIFO of the previous case but fails on a directory, which
    // is empty and goes with rmdir.
    if (::unlink(bundle.c_str()) != 0) ::rmdir(bundle.c_str());
    c.plant();
    captured_.str("");

    // The context dies at the end of each pass and releases the writer lock, without which the
    // next pass could not start.
    const Ctx ctx = start_ok();
    ASSERT_TRUE(ctx.active.policy.has_value());
    EXPECT_EQ(ctx.active.policy->version, 3u);
    const auto lines = log_lines(captured_.str());
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // A trailing star marks a prefix: the star is cut off and the rest of the line, such as the
    // system's error text, is left open.
    if (c.warning.ends_with('*')) {
      EXPECT_THAT(lines[0], StartsWith(c.warning.substr(0, c.warning.size() - 1)));
    } else {
      EXPECT_EQ(lines[0], c.warning);
    }
    std::ostringstream status;
    print_status(ctx, status);
    EXPECT_THAT(status.str(),
                HasSubstr("policy         : baseline v3 mode=Enforce default=Allow rules=0\n"));
  }
}

}  // namespace
}  // namespace tervak::agent
