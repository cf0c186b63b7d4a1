// `watch` end to end in-process: the backend choice, banner and summary, the final high-water
// persist, and the failures that end it.
#include "agent/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "backend/pipeline.h"
#include "platform/accounts.h"
#include "platform/diag.h"
#include "platform/stop_signal.h"
#include "state/persist_state.h"
#include "support/exec_source_fake.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// A program start as the notification client reports it: nothing waits for an answer.
exec::ExecMessage notify_of(const std::string& path) {
  exec::ExecMessage m = testing::exec_message(path);
  m.event_type = exec::ExecEventType::kNotifyExec;
  return m;
}

// Every test gets its own temporary directory holding data, trust and inbox, with cmd_ pointing
// into it. Accounts are faked and anchors_env is null, and the operator key written in SetUp
// belongs to the signer that offer_policy uses.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before anything else, so that warnings logged during a run can be checked in
    // captured_.
    diag::capture_for_test(captured_, "info");
    // mkdir creates no parents, so data has to exist before trust. A failed ASSERT in SetUp also
    // keeps the test body from running.
    ASSERT_EQ(::mkdir(cmd_.common.data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((cmd_.common.data + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(cmd_.common.inbox.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(cmd_.common.data + "/trust/operator.pub", std::string(key.begin(), key.end()));
  }
  // Offers an audit policy with no rules and a default of deny, so whatever is judged under it
  // counts as would-block. That is why the summaries below show the same number twice.
  void offer_policy() {
    core::PolicyDoc p;
    p.policy_id = "baseline";
    p.version = 1;
    p.mode = core::Mode::kAudit;
    p.default_decision = core::Decision::kDeny;
    const auto bytes = testing::signed_policy_envelope(p, signer_);
    write_file(cmd_.common.inbox + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }
  Result<void> run() {
    // Emptied first, so that a second run in the same test is checked against its own output
    // alone.
    out_.str("");
    return watch(cmd_, out_,
                 WatchSeam{.bootstrap = {.accounts = accounts_, .anchors_env = nullptr}});
  }
  // Gives 0 for a state file that does not parse as well as for a count of zero, so only a nonzero
  // expectation proves that something was persisted.
  uint64_t durable_hwm() {
    auto s = state::parse_persist_state(read_file(cmd_.common.data + "/state/replay.json"));
    return s ? s->log_hwm : 0;
  }

  // Declared ahead of cmd_, whose initializer builds its paths from tmp_; members are initialized
  // in declaration order.
  TempDir tmp_;
  Watch cmd_ = [this] {
    Watch w;
    w.common.data = tmp_ / "data";
    w.common.inbox = tmp_ / "inbox";
    return w;
  }();
  TestSigner signer_{3};
  platform::FakeAccounts accounts_;
  std::ostringstream out_;
  std::ostringstream captured_;
};

// Without --replay the real-time backend observes program starts (here from the scripted
// client in notification mode) until a stop signal or --max.
TEST_F(WatchTest, WithoutReplayOrPolicyObservesLiveUntilStopped) {
  // Declared before the future, whose destructor waits for the thread, so the fake outlives the
  // run that uses it.
  testing::FakeExecAuth fake;
  platform::STOP.store(false);
  auto done = std::async(std::launch::async, [&] {
    return watch(cmd_, out_,
                 WatchSeam{.bootstrap = {.accounts = accounts_, .anchors_env = nullptr},
                           .live = fake.factory()});
  });
  // Waits up to 3000 x 10 ms = 30 s for the other thread to subscribe, because the delivery below
  // needs a subscriber.
  for (int i = 0; i < 3000 && !fake.subscribed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fake.subscribed());
  fake.deliver(notify_of("/bin/a"));
  platform::STOP.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // The future is ready only once watch has returned, so out_ can be read from here on without
  // racing the thread that wrote it.
  auto r = done.get();
  platform::STOP.store(false);
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  // One start was delivered, yet the summary says 0: without a policy an observation is neither
  // judged nor counted.
  EXPECT_EQ(out_.str(),
            "watching exec via linux-fanotify (tervak-enforcer enforce) - mode=none (no policy "
            "yet), observe-only (nothing is blocked here)\n"
            "\nobserved 0 exec(s); 0 would block under enforce\n");
  EXPECT_THAT(captured_.str(),
              HasSubstr("WARN tervak_enforcer: no active policy: nothing is judged or logged "
                        "until a signed policy arrives in the inbox inbox=\"" +
                        cmd_.common.inbox + "\""));
  EXPECT_TRUE(fake.unsubscribed());
}

TEST_F(WatchTest, LiveObservationStopsAtMax) {
  offer_policy();
  // Four starts are delivered below against a limit of three, so the summary and the durable count
  // must both stop at 3.
  cmd_.max = 3;
  testing::FakeExecAuth fake;
  platform::STOP.store(false);
  auto done = std::async(std::launch::async, [&] {
    return watch(cmd_, out_,
                 WatchSeam{.bootstrap = {.accounts = accounts_, .anchors_env = nullptr},
                           .live = fake.factory()});
  });
  for (int i = 0; i < 3000 && !fake.subscribed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fake.subscribed());
  for (const char* path : {"/gone/a", "/gone/b", "/gone/c", "/gone/d"})
    fake.deliver(notify_of(path));
  // STOP stays false here; the run has to end by itself on reaching the limit.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_THAT(out_.str(), HasSubstr("\nobserved 3 exec(s); 3 would block under enforce\n"));
  // Three records are too few for the periodic persist, which comes at the 256th, so this value
  // comes from the one made as the run ends.
  EXPECT_EQ(durable_hwm(), 3u);
}

// Neither a policy nor the replay file exists, and the error names the policy, so that check comes
// first.
TEST_F(WatchTest, ReplayWithoutPolicyFailsBeforeTheBanner) {
  cmd_.replay = tmp_ / "replay.jsonl";
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no active policy provisioned");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(WatchTest, ReplayJudgesRecordsAndPersistsTheCount) {
  offer_policy();
  cmd_.replay = tmp_ / "replay.jsonl";
  // Records come as a [pid, path] array or as an object with named fields, and both forms are
  // mixed in one file. The default deny covers all three.
  write_file(*cmd_.replay,
             "[1, \"/gone/a\"]\n[2, \"<b>\"]\n{\"pid\": 3, \"image_path\": \"/c\"}\n");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(out_.str(),
            "watching exec via replay - mode=Audit, observe-only (nothing is blocked here)\n"
            "\nobserved 3 exec(s); 3 would block under enforce\n");
  EXPECT_EQ(durable_hwm(), 3u);

  // The same data directory is used again: the summary restarts at 1, while the durable count
  // carries on from 3 to 4.
  cmd_.max = 1;
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(out_.str(), HasSubstr("\nobserved 1 exec(s); 1 would block under enforce\n"));
  EXPECT_EQ(durable_hwm(), 4u);

  // The policy is still in place, so this run gets past the policy check and fails on the file
  // itself.
  cmd_.replay = tmp_ / "absent.jsonl";
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "replay file " + *cmd_.replay + " not found");
}

}  // namespace
}  // namespace tervak::agent
