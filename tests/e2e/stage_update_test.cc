// `tervak-enforcer stage-update` run as a process: a signed update descriptor dropped into the
// inbox makes a matching artifact stageable, a tampered one is refused, and without a
// descriptor the command says what to offer. Nothing is written for the artifact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/package.h"
#include "e2e/process_support.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

// Gives each test its own data directory, inbox and artifact. The public key of `signer_` is
// installed as the trust anchor, so a descriptor signed by the same member verifies.
class StageUpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdir` makes no parents, so the data directory has to come before `trust` inside it.
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data_ + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(data_ + "/trust/operator.pub", std::string(key.begin(), key.end()));
    write_file(artifact_, kBytes);
  }
  // Hash and size are taken from `kBytes`, the contents SetUp wrote to the artifact, so the two
  // agree until a test rewrites the file.
  void drop_update() {
    core::PackageDoc d;
    d.package_id = "tervak-agent";
    d.version = 4;
    d.agent_version = "0.0.9";
    d.platform = core::host_platform();
    d.artifact_sha256 = core::sha256(kBytes);
    d.artifact_bytes = kBytes.size();
    const auto bytes = signed_package_envelope(d, signer_);
    write_file(inbox_ + "/update.tvk", std::string(bytes.begin(), bytes.end()));
  }
  // The tests compare both streams whole, so a stray log line would fail them; hence the log level
  // of `error`.
  ProcessResult stage() {
    return run_process(kEnforcerBinary,
                       {"tervak-enforcer", "stage-update", "--data", data_, "--inbox", inbox_,
                        "--artifact", artifact_},
                       {"TERVAK_LOG=error"});
  }

  const std::string kBytes = "the new agent";
  // Members are initialised in declaration order: the paths below are built from `tmp_`, which
  // must stay above them.
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  std::string artifact_ = tmp_ / "agent.pkg";
  TestSigner signer_{7};
};

// The artifact is already in place from SetUp, so the missing descriptor is what makes the command
// fail.
TEST_F(StageUpdateProcess, NoDescriptorPending) {
  const ProcessResult r = stage();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: no verified agent-update descriptor is pending (offer a signed update.tvk "
            "first)\n");
}

TEST_F(StageUpdateProcess, MatchingAndTamperedArtifact) {
  drop_update();
  const core::Platform host = core::host_platform();
  ProcessResult r = stage();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "STAGEABLE: tervak-agent v4 (agent 0.0.9) for " + host.os + "/" + host.arch +
                       " - artifact matches the signed descriptor\n"
                       "applying the artifact (binary swap) is the packaging layer's deliberate, "
                       "reversible step; this command only verifies.\n");

  // Same length as `kBytes` (13 bytes) with the last letter changed, so the size still agrees and
  // the hash alone can expose the change.
  write_file(artifact_, "the new agenT");
  r = stage();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: NOT stageable: on-disk artifact does not match the signed hash/size\n");
}

}  // namespace
}  // namespace tervak::testing
