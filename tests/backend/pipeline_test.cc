// The observation pipeline on real directories: what each observation records, a policy that
// arrives mid-run, the limit, the high-water count and a failing log.
#include "backend/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/pipeline_support.h"
#include "core/crypto.h"
#include "platform/stop_signal.h"
#include "support/settled_files.h"

// A namespace of its own: the fixture shares its name with the class it tests.
namespace tervak::backend::pipeline_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::policy_doc;
using testing::write_file;

// Adds only a builder for observations to the shared fixture. The tests hand them to observe_one
// one at a time on their own thread, so the state can be inspected between any two.
class Pipeline : public testing::PipelineFixture {
 protected:
  // The pid, ppid and ts set here come back in the assertions on records and log lines, so
  // changing a default means changing those too.
  ObservedExec at(std::string path, uint32_t pid = 100) {
    return ObservedExec{
        .pid = pid, .image_path = std::move(path), .ppid = 1, .ts = 1700000000, .created = 0};
  }
};

// Three kinds of path under one hash rule: a file that can be hashed, a path with no file behind
// it, and a bracketed name that is not a path at all.
TEST_F(Pipeline, RecordsIdentifiedGoneAndPseudoPaths) {
  const std::string tool = tmp_ / "tool";
  write_file(tool, "#!/bin/sh\n");
  const std::string digest = core::hex_encode(core::sha256(std::string_view("#!/bin/sh\n")));
  // Matches by content, not by path, and the policy's default is allow, so a deny in a record
  // proves that the file was really hashed.
  const core::Rule deny_hash{
      .id = "bad-hash",
      .action = core::Decision::kDeny,
      .match = core::MatchHash{core::sha256(std::string_view("#!/bin/sh\n"))}};
  auto st = pipeline_state(policy_doc(3, core::Decision::kAllow, {deny_hash}));
  st.reloader.poll(st.store);  // the start-up poll: the inbox is empty, nothing comes of it

  EXPECT_EQ(observe_one(st, at(tool)), Flow::kContinue);
  EXPECT_EQ(observe_one(st, at(tmp_ / "vanished")), Flow::kContinue);
  EXPECT_EQ(observe_one(st, at("<kernel>")), Flow::kContinue);

  const auto rec = records();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_THAT(rec[0], HasSubstr("\"sha256_hex\":\"" + digest + "\""));
  // The policy is in enforce mode, yet the record says enforced is false: observation notes the
  // verdict and blocks nothing.
  EXPECT_THAT(rec[0], HasSubstr("\"decision\":\"deny\",\"enforced\":false"));
  EXPECT_THAT(rec[0], HasSubstr("\"rule_id\":\"bad-hash\""));
  EXPECT_THAT(rec[0], HasSubstr("\"ts\":1700000000"));
  EXPECT_THAT(rec[0], HasSubstr("\"policy_version\":3"));
  // The image field appears only when hashing was tried and failed, so it is absent both here and
  // for the pseudo path in rec[2].
  EXPECT_THAT(rec[0], Not(HasSubstr("\"image\"")));
  EXPECT_THAT(rec[1], HasSubstr("\"image\":{\"gone\":true}"));
  EXPECT_THAT(rec[1], Not(HasSubstr("sha256_hex")));
  // With no digest the hash rule cannot match, so the default decides.
  EXPECT_THAT(rec[1], HasSubstr("\"decision\":\"allow\""));
  EXPECT_THAT(rec[2], Not(HasSubstr("\"image\"")));
  EXPECT_THAT(rec[2], Not(HasSubstr("sha256_hex")));
  EXPECT_EQ(st.observed, 3u);
  // Only the first of the three was denied; the other two fell to the default allow.
  EXPECT_EQ(st.would_block, 1u);
  EXPECT_THAT(log_text(), HasSubstr("image gone before hashing path=\"" + tmp_ / "vanished" +
                                    "\" reason=\"image_gone\""));
  EXPECT_THAT(log_text(),
              HasSubstr("observed exec pid=100 ppid=1 decision=\"Deny\" rule=\"bad-hash\""));
}

// The run's digest cache: an unchanged file is read once, a file rewritten in place with its
// size and times put back is read again, and what is recorded is as without the cache.
TEST_F(Pipeline, RemembersDigestsOfUnchangedFilesOnly) {
  const std::string tool = tmp_ / "tool";
  write_file(tool, "old contents");
  if (!testing::gives_handles(tool)) GTEST_SKIP() << "no file handles here";
  const core::Rule deny_old{
      .id = "old",
      .action = core::Decision::kDeny,
      .match = core::MatchHash{core::sha256(std::string_view("old contents"))}};
  auto st = pipeline_state(policy_doc(1, core::Decision::kAllow, {deny_old}));
  testing::SettledClockSys sys;
  st.digests = std::make_unique<ident::DigestCache>(8, sys);

  // The first look misses and fills the cache, the second hits. After the rewrite the third misses
  // again, which makes 1 hit and 2 misses over three observations.
  EXPECT_EQ(observe_one(st, at(tool)), Flow::kContinue);
  EXPECT_EQ(observe_one(st, at(tool)), Flow::kContinue);
  EXPECT_EQ(st.digests->counters().hits, 1u);
  // Both texts are 12 bytes long, so the size cannot give the change away.
  testing::rewrite_in_place(tool, "NEW contents");
  EXPECT_EQ(observe_one(st, at(tool)), Flow::kContinue);
  EXPECT_EQ(st.digests->counters().hits, 1u);
  EXPECT_EQ(st.digests->counters().misses, 2u);

  const auto rec = records();
  ASSERT_EQ(rec.size(), 3u);
  const std::string old_digest = core::hex_encode(core::sha256(std::string_view("old contents")));
  // The freshly hashed record and the one served from the cache must carry the same digest and
  // rule.
  for (const auto& r : {rec[0], rec[1]}) {
    EXPECT_THAT(r, HasSubstr("\"sha256_hex\":\"" + old_digest + "\""));
    EXPECT_THAT(r, HasSubstr("\"rule_id\":\"old\""));
  }
  EXPECT_THAT(rec[2],
              HasSubstr("\"sha256_hex\":\"" +
                        core::hex_encode(core::sha256(std::string_view("NEW contents"))) + "\""));
  // A stale digest would still match the rule and show deny here.
  EXPECT_THAT(rec[2], HasSubstr("\"decision\":\"allow\""));
}

TEST_F(Pipeline, UnreadableImageIsRecordedAsSuch) {
  auto st = pipeline_state(policy_doc(1, core::Decision::kAllow));
  // The path exists, so it is not reported as gone, but a directory cannot be read as a file. The
  // observation is still recorded and the run goes on.
  EXPECT_EQ(observe_one(st, at(tmp_.path())), Flow::kContinue);  // a directory
  ASSERT_EQ(records().size(), 1u);
  EXPECT_THAT(records()[0], HasSubstr("\"image\":{\"unidentified\":\"unreadable\"}"));
  EXPECT_THAT(log_text(), HasSubstr("WARN tervak_enforcer::backend: identity extraction failed"));
}

TEST_F(Pipeline, PolicyArrivingMidRunJudgesLaterObservations) {
  // The state starts without a policy, so version 1 can only come from the first observation's own
  // poll of the inbox.
  offer(policy_doc(1, core::Decision::kAllow));
  auto st = pipeline_state();
  // Before the third observation's poll, a stricter policy lands and a second passes.
  clock_.on_reading = [&](int reading) {
    // Three readings have passed when the third observation polls, so its own is the fourth. An
    // extra clock reading before that would move the moment the policy lands.
    if (reading == 4) {
      offer(policy_doc(2, core::Decision::kDeny));
      // The clock runs the hook before it returns its value, so the very poll that triggered this
      // sees the second gone by and reads the inbox.
      clock_.advance_s(1);
    }
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(observe_one(st, at(tmp_ / "gone")), Flow::kContinue);
  const auto rec = records();
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_THAT(rec[1], HasSubstr("\"decision\":\"allow\""));
  EXPECT_THAT(rec[1], HasSubstr("\"policy_version\":1"));
  EXPECT_THAT(rec[2], HasSubstr("\"decision\":\"deny\""));
  EXPECT_THAT(rec[3], HasSubstr("\"policy_version\":2"));
  // The third and fourth observations fall under the deny of version 2; the first two were
  // allowed.
  EXPECT_EQ(st.would_block, 2u);
}

TEST_F(Pipeline, MaxCountsRecordedVerdictsOnly) {
  auto st = pipeline_state(std::nullopt, 2);
  // No policy yet: observed, not judged, not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(observe_one(st, at("/bin/true")), Flow::kContinue);
  EXPECT_TRUE(records().empty());
  offer(policy_doc(1, core::Decision::kAllow));
  // The observations above have already polled, and the inbox is not looked at again until a
  // second has passed.
  clock_.advance_s(1);
  EXPECT_EQ(observe_one(st, at("/bin/true")), Flow::kContinue);
  // The observation that reaches the limit is itself recorded and counted, and stops the run at
  // once rather than at the next one.
  EXPECT_EQ(observe_one(st, at("/bin/true")), Flow::kStop);
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(st.observed, 2u);
}

TEST_F(Pipeline, The256thRecordPersistsTheHighWaterCount) {
  auto st = pipeline_state(policy_doc(1, core::Decision::kAllow));
  // A bracketed name needs no file on disk, which keeps the loop to judging and recording.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(observe_one(st, at("<x>")), Flow::kContinue);
  EXPECT_EQ(durable_hwm(), 0u);
  ASSERT_EQ(observe_one(st, at("<x>")), Flow::kContinue);
  // The count is written on the 256th record and not before: after 255 the file still gave 0. The
  // store's copy in memory has to agree with it.
  EXPECT_EQ(durable_hwm(), 256u);
  EXPECT_EQ(store_->state().log_hwm, 256u);
}

TEST_F(Pipeline, StopFlagEndsTheRunBeforeJudging) {
  auto st = pipeline_state(policy_doc(1, core::Decision::kAllow));
  platform::STOP = true;
  // EXPECT rather than ASSERT, so that the process-wide flag is put back even on failure and
  // cannot stop later tests.
  EXPECT_EQ(observe_one(st, at("<x>")), Flow::kStop);
  platform::STOP = false;
  EXPECT_TRUE(records().empty());
}

// The log's file fails every write.
class FailingWrites final : public platform::ForwardingFs {
 public:
  // All but write goes to the real file system, so opening the log succeeds and only appending
  // fails.
  FailingWrites() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> write(int, std::span<const std::byte>) override { return fail(Error::os(ENOSPC)); }
};

TEST_F(Pipeline, FailingAppendStopsTheRunWithItsError) {
  FailingWrites fs;
  auto log = eventlog::open_log(data_, {}, 0, fs);
  ASSERT_TRUE(log.has_value());
  // Has to come before pipeline_state, which moves log_ into the recorder; afterwards the recorder
  // would already hold the fixture's working log.
  log_.emplace(std::move(*log));
  auto st = pipeline_state(policy_doc(1, core::Decision::kAllow));
  EXPECT_EQ(observe_one(st, at("<x>")), Flow::kStop);
  // kStop is also the answer for the limit and the stop flag, so the error in the state is what
  // tells a failure apart.
  ASSERT_TRUE(st.error.has_value());
  EXPECT_THAT(st.error->one_line(), HasSubstr("No space left on device"));
  // A verdict that could not be logged is not counted.
  EXPECT_EQ(st.observed, 0u);
}

}  // namespace
}  // namespace tervak::backend::pipeline_test
