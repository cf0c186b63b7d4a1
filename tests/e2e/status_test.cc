// `tervak-enforcer status` run as a process on real directories: an operator drops a signed
// policy into the inbox and the posture shows it in force; the posture after the cache is
// tampered with or lost; a second writer is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/process_support.h"
#include "state/store.h"
#include "support/signer.h"
#include "support/status_golden.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::EndsWith;

using ::tervak::testing::status_head;

// Gives each test a fresh data directory and inbox, with the public key of `signer_` as the trust
// anchor. State that one `status()` run leaves in the data directory is seen by the next run in
// the same test, and several tests depend on that.
class StatusProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data_ + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(data_ + "/trust/operator.pub", std::string(key.begin(), key.end()));
  }
  // Signs a policy with one path rule and writes it to the inbox under a fixed name, so a second
  // call replaces the first bundle. The mode, default and rule count set here reappear in the
  // posture line that DroppedPolicyIsInForce expects.
  void drop_policy(uint64_t version) {
    core::PolicyDoc doc;
    doc.policy_id = "baseline";
    doc.version = version;
    doc.mode = core::Mode::kEnforce;
    doc.default_decision = core::Decision::kAllow;
    doc.rules.resize(1);
    doc.rules[0].id = "no-tmp";
    doc.rules[0].match = core::MatchPath{"/tmp/**"};
    const auto bytes = signed_policy_envelope(doc, signer_);
    write_file(inbox_ + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }
  // The `info` level is needed for the "policy applied" line, which the tests look for on standard
  // output, not standard error.
  ProcessResult status() {
    return run_process(kEnforcerBinary,
                       {"tervak-enforcer", "status", "--data", data_, "--inbox", inbox_},
                       {"TERVAK_LOG=info"});
  }

  // Declared before the paths, which are initialised from it in declaration order.
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  TestSigner signer_{7};
};

TEST_F(StatusProcess, DroppedPolicyIsInForce) {
  drop_policy(3);
  const std::string posture =
      status_head() + "policy         : baseline v3 mode=Enforce default=Allow rules=1\n";

  ProcessResult first = status();
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto lines = lines_of(first.out);
  // An ASSERT, because `lines[0]` below may be read only once the output is known to have lines.
  ASSERT_EQ(lines.size(), 5u) << first.out;
  EXPECT_THAT(lines[0], EndsWith("  INFO tervak_enforcer::apply: policy applied version=3"));
  EXPECT_THAT(first.out, EndsWith(posture));

  // The same bundle again: already in force, nothing logged.
  ProcessResult second = status();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, posture);
}

// Takes one data directory through three runs: the policy is applied, its cache is altered, then
// its cache is deleted. Each run relies on what the one before left on disk.
TEST_F(StatusProcess, TamperedAndLostCaches) {
  drop_policy(3);
  ASSERT_EQ(status().exit_status, 0);
  // With the bundle gone from the inbox, the next runs have just the cached copy to load;
  // otherwise the policy could be offered again and hide the damage.
  ASSERT_EQ(::unlink((inbox_ + "/policy.tvk").c_str()), 0);
  const std::string cache = data_ + "/state/policy.tvk";

  std::string bytes = read_file(cache);
  // Flipping one bit changes the byte whatever its value and keeps the file's length, so the
  // signature check is what fails.
  bytes[bytes.size() - 1] ^= 0x01;  // the signature's last byte
  write_file(cache, bytes);
  ProcessResult tampered = status();
  // A rejected policy is still a successful status report: the bad news is in the posture text,
  // not in the exit status.
  EXPECT_EQ(tampered.exit_status, 0);
  EXPECT_THAT(tampered.out,
              EndsWith(status_head() +
                       "policy         : REJECTED - signature verification failed; NOT enforcing, "
                       "re-sign within this build's bounds\n"));
  EXPECT_THAT(lines_of(tampered.out)[0],
              EndsWith(" ERROR tervak_enforcer::apply: cached policy rejected: signature "
                       "verification failed; host is NOT enforcing (no policy in force) - "
                       "re-sign the policy within this build's bounds (`tervak-ctl validate`)"));

  // Neither the inbox nor the cache holds the policy now, yet the report still names floor v3: the
  // committed version outlives the policy file. That is what separates LOST from the NONE of a
  // fresh host.
  ASSERT_EQ(::unlink(cache.c_str()), 0);
  ProcessResult lost = status();
  EXPECT_EQ(lost.exit_status, 0);
  EXPECT_EQ(lost.out, status_head() +
                          "policy         : LOST - a policy was committed (floor v3) but none now "
                          "loads; FAIL-CLOSED default-deny, investigate tampering\n");
}

// No version was ever committed here, so the absence of a policy is reported as NONE and not as
// LOST.
TEST_F(StatusProcess, FreshHostShowsNone) {
  ProcessResult r = status();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, status_head() +
                       "policy         : NONE (fail-closed: default-deny under enforce once "
                       "provisioned)\n");
}

// While another process holds the writer lock, status fails at once in its start-up.
TEST_F(StatusProcess, SecondWriterIsRefusedAtOnce) {
  // `holder` must stay in scope until `status()` has returned, since the child has to find the
  // lock taken.
  auto holder = state::Store::open_inner(data_, true, std::nullopt);
  ASSERT_TRUE(holder.has_value()) << holder.error().one_line();

  // The steady clock is used because a change of the system time cannot distort the interval.
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = status();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + data_ +
                       "/state/lock is held by another tervak-enforcer process; refusing a "
                       "second writer (for a read-only view use `tervak-ctl status --data "
                       "<dir>`)\n");
  // The bound is loose: it separates a refusal from a long wait and does not measure speed.
  EXPECT_LT(elapsed, std::chrono::seconds(20)) << "it must not wait for the lock";
}

// Removes the one anchor SetUp installed. The child inherits the test's environment, so the
// expected message also relies on TERVAK_ANCHORS giving no anchors there.
TEST_F(StatusProcess, NoTrustAnchorsRefusesToStart) {
  ASSERT_EQ(::unlink((data_ + "/trust/operator.pub").c_str()), 0);
  ProcessResult r = status();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " + data_ +
                       "/trust, or set TERVAK_ANCHORS)\n");
  // The start must fail before the state directory is created, so `stat` has to find nothing.
  struct stat st {};
  EXPECT_NE(::stat((data_ + "/state").c_str(), &st), 0) << "nothing written";
}

}  // namespace
}  // namespace tervak::testing
