// Round trips through the real agent: what tervak-ctl signs, tervak-enforcer adopts; what the
// agent rejects, tervak-ctl refuses or reports with the agent's own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "e2e/ctl_support.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the built tool and agent as separate processes that meet only through files under one
// temporary directory. Each test starts with an unsigned policy and two trusted keys: `ops` may
// sign updates and policies up to audit mode, `rel` updates alone. The tool signs into the inbox,
// the agent's status command reads it and prints what it took up or turned down, and inspect
// judges the same bundle against the same trust directory. A rejected bundle makes inspect exit 1
// but leaves status at 0, so the agent's refusals are checked in its output.
constexpr char kPolicy[] = R"({"schema": 1, "policy_id": "corp", "version": 3, "mode": "audit",
  "default_decision": "deny",
  "rules": [{"id": "no-tmp", "action": "deny", "match": {"path": "/tmp/**"}, "surface": "exec",
             "priority": 10}]})";

// An operator's layout: keys made by tervak-ctl, a trust directory holding the public halves
// as the agent wants them, an inbox and a data directory.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(keys_);
    std::filesystem::create_directory(trust_);
    std::filesystem::create_directory(inbox_);
    ::chmod(trust_.c_str(), 0700);
    // Audit is the highest mode this key may sign, and `kPolicy` asks for exactly that. The
    // directories must exist by now, since `keygen` writes into one and copies into another.
    ops_id_ = keygen("ops", {"--kinds", "policy,update", "--max-mode", "audit"});
    rel_id_ = keygen("rel", {"--kinds", "update"});
    write_file(dir_ / "policy.json", kPolicy);
  }

  // Makes a key, places its public files in the trust directory, returns its key id.
  std::string keygen(const std::string& name, std::vector<std::string> scope) {
    std::vector<std::string> args = {"keygen", "--out", keys_, "--name", name};
    args.insert(args.end(), scope.begin(), scope.end());
    const ProcessResult r = ctl(args);
    // EXPECT, not ASSERT: a fatal assertion can return only from a void function, and this one
    // returns the id.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char* ext : {".pub", ".caps"}) {
      const std::string from = keys_ + "/" + name + ext;
      // `copy_file` throws when its source is absent, so a key without one of these files is
      // passed over.
      if (std::filesystem::exists(from)) {
        std::filesystem::copy_file(from, trust_ + "/" + name + ext);
      }
    }
    const size_t at = r.out.find("key id      : ");
    EXPECT_NE(at, std::string::npos);
    // The label is 14 characters long, and the 16 after it are the id.
    return r.out.substr(at + 14, 16);
  }

  // Each call is a new agent process on the same data directory, so what one call stores is there
  // for the next.
  ProcessResult status() {
    return enforcer({"status", "--data", data_, "--inbox", inbox_, "--trust-dir", trust_});
  }

  // Declared first because the paths below are initialised from it, in declaration order.
  TempDir dir_;
  const std::string keys_ = dir_ / "keys";
  const std::string trust_ = dir_ / "trust";
  const std::string inbox_ = dir_ / "inbox";
  const std::string data_ = dir_ / "data";
  std::string ops_id_, rel_id_;
};

TEST_F(RoundTrip, WhatTheToolSignsTheAgentAdopts) {
  ProcessResult r = ctl({"sign-policy", "--key", keys_ + "/ops.key", "--in", dir_ / "policy.json",
                         "--out", inbox_ + "/policy.tvk"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  r = status();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("policy         : corp v3 mode=Audit default=Deny rules=1\n"));

  r = ctl({"inspect", inbox_ + "/policy.tvk", "--trust-dir", trust_});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("verdict   : accepted, signed by anchor " + ops_id_ +
                               " (scope: kinds: policy, update; max mode: audit)\n"));

  // An update descriptor for this host, signed by the update-only key, is pending.
  write_file(dir_ / "agent.pkg", std::string(4096, 'x'));
  r = ctl({"sign-update", "--key", keys_ + "/rel.key", "--artifact", dir_ / "agent.pkg",
           "--package-id", "tervak", "--version", "2", "--agent-version", "0.0.3", "--os",
           core::kBuildOs, "--arch", core::kBuildArch, "--out", inbox_ + "/update.tvk"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = status();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Only the descriptor is written to the inbox; the package stays in `dir_`, and the status line
  // still reports the descriptor as verified.
  EXPECT_THAT(r.out, HasSubstr(std::string("update         : tervak v2 agent=0.0.3 ") +
                               core::kBuildOs + "/" + core::kBuildArch + " verified descriptor;"));
}

TEST_F(RoundTrip, ABundleChangedAfterSigningIsReportedWithTheAgentsError) {
  ASSERT_EQ(ctl({"sign-policy", "--key", keys_ + "/ops.key", "--in", dir_ / "policy.json", "--out",
                 dir_ / "signed.tvk"})
                .exit_status,
            0);
  // The policy's version 3 becomes 4 inside the signed payload.
  std::string bundle = read_file(dir_ / "signed.tvk");
  const size_t at = bundle.find("version");
  ASSERT_NE(at, std::string::npos);
  // The value sits in the single byte after the seven letters of the key. Checking for 3 first
  // proves the search hit the policy's version, and swapping one byte for another keeps every
  // length intact, so the bundle still decodes and only the signature fails.
  ASSERT_EQ(bundle[at + 7], '\x03');
  bundle[at + 7] = '\x04';
  write_file(inbox_ + "/policy.tvk", bundle);

  ProcessResult r = ctl({"inspect", inbox_ + "/policy.tvk", "--trust-dir", trust_});
  EXPECT_EQ(r.exit_status, 1);
  // The altered content is printed even though the verdict rejects it.
  EXPECT_THAT(r.out, HasSubstr("\"version\": 4"));
  EXPECT_THAT(r.out, HasSubstr("verdict   : REJECTED - signature verification failed\n"));
  EXPECT_EQ(r.err, "Error: the agent would reject " + inbox_ +
                       "/policy.tvk as a policy\n\nCaused by:\n    signature verification "
                       "failed\n");

  r = status();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("rejecting bundle; keeping cache"));
  EXPECT_THAT(r.out, HasSubstr("signature verification failed"));
  // No policy was adopted earlier in this test, so keeping the cache leaves none in force.
  EXPECT_THAT(r.out, HasSubstr("policy         : NONE"));
}

TEST_F(RoundTrip, AKeyScopedToUpdatesCannotSignAPolicy) {
  // `max_mode` is None because `SetUp` gave `rel` no `--max-mode`; the Audit at the end comes from
  // `kPolicy`.
  const std::string refusal = "signer not authorized: anchor " + rel_id_ +
                              " is scoped to AnchorCaps { kinds: Some([Update]), max_mode: None "
                              "}; refused Some(Policy) in Audit mode";
  ProcessResult r = ctl({"sign-policy", "--key", keys_ + "/rel.key", "--in", dir_ / "policy.json",
                         "--out", inbox_ + "/policy.tvk"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: " + refusal + "\n");
  // A refused signing must leave no bundle behind for the agent to pick up.
  EXPECT_FALSE(std::filesystem::exists(inbox_ + "/policy.tvk"));

  // Signed anyway, with the scope file out of the tool's sight: the agent refuses it in the
  // same words.
  std::filesystem::remove(keys_ + "/rel.caps");
  // Only the copy beside the private key is gone. The one `SetUp` placed in the trust directory
  // remains, and the agent's refusal rests on it.
  r = ctl({"sign-policy", "--key", keys_ + "/rel.key", "--in", dir_ / "policy.json", "--out",
           inbox_ + "/policy.tvk"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = status();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("rejecting bundle; keeping cache"));
  EXPECT_THAT(r.out, HasSubstr(refusal));
  EXPECT_THAT(r.out, HasSubstr("policy         : NONE"));
  EXPECT_THAT(r.out, Not(HasSubstr("corp v3")));

  r = ctl({"inspect", inbox_ + "/policy.tvk", "--trust-dir", trust_});
  EXPECT_EQ(r.exit_status, 1);
  // Inspect is given the trust directory, so it still finds the scope that signing no longer saw.
  EXPECT_THAT(r.out, HasSubstr("verdict   : REJECTED - " + refusal + "\n"));
}

}  // namespace
}  // namespace tervak::testing
