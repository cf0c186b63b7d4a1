// A state directory, an inbox, an event log and a reloader on real temporary directories, with a
// monotonic clock the test moves, for the tests of the reloader and the observation pipeline.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/pipeline.h"
#include "core/policy.h"
#include "eventlog/event_log.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "recording/recorder.h"
#include "state/persist_state.h"
#include "state/reloader.h"
#include "state/store.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::testing {

// Wall time fixed; the monotonic clock moves only when the test says so or the code under test
// sleeps, and each reading can run a hook first (to change the inbox between two polls of a run
// in progress).
class SteppedClock final : public platform::Clock {
 public:
  int64_t unix_now() override { return 1800000000; }
  uint64_t unix_nanos() override { return 1800000000ull * 1000000000ull; }
  uint64_t monotonic_ns() override {
    ++readings;
    if (on_reading) on_reading(readings);
    return mono;
  }
  void sleep_ns(uint64_t ns) override { mono += ns; }
  void advance_s(uint64_t s) { mono += s * 1000000000ull; }

  uint64_t mono = 5'000'000'000;
  int readings = 0;
  std::function<void(int)> on_reading;
};

inline core::PolicyDoc policy_doc(uint64_t version, core::Decision default_decision,
                                  std::vector<core::Rule> rules = {}) {
  core::PolicyDoc p;
  p.policy_id = "baseline";
  p.version = version;
  p.mode = core::Mode::kEnforce;
  p.default_decision = default_decision;
  p.rules = std::move(rules);
  return p;
}

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::capture_for_test(captured_, "debug");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    anchors_.insert(signer_.anchor());
    auto store = state::Store::open_inner(data_, true, std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().report();
    store_.emplace(std::move(*store));
    auto log = eventlog::open_log(data_, {}, 0);
    ASSERT_TRUE(log.has_value());
    log_.emplace(std::move(*log));
    reloader_.emplace(inbox_, anchors_, clock_);
  }

  void offer(const core::PolicyDoc& p) {
    const auto bytes = signed_policy_envelope(p, signer_);
    write_file(inbox_ + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }

  backend::PipelineState pipeline_state(std::optional<core::PolicyDoc> policy = std::nullopt,
                                        std::optional<uint64_t> max = std::nullopt) {
    // The recorder takes the log opened last; states made after it share that recorder.
    if (log_) {
      recorder_ = std::make_unique<recording::Recorder>(
          std::move(*log_), store_->state().log_hwm,
          [this](state::HwmTracker& hwm) { return hwm.sync(*store_); });
      log_.reset();
    }
    return backend::PipelineState{
        .reloader = *reloader_,
        .store = *store_,
        .recorder = *recorder_,
        .policy = policy ? std::optional<core::IndexedPolicy>(std::move(*policy)) : std::nullopt,
        .observed = 0,
        .would_block = 0,
        .error = std::nullopt,
        .max = max,
    };
  }

  std::vector<std::string> records() {
    struct stat st {};
    const std::string path = data_ + "/events.log";
    return ::stat(path.c_str(), &st) == 0 ? lines_of(read_file(path)) : std::vector<std::string>{};
  }
  uint64_t durable_hwm() {
    auto s = state::parse_persist_state(read_file(data_ + "/state/replay.json"));
    return s ? s->log_hwm : 0;
  }
  std::string log_text() const { return captured_.str(); }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  TestSigner signer_{9};
  core::TrustAnchors anchors_;
  SteppedClock clock_;
  std::ostringstream captured_;
  std::optional<state::Store> store_;
  std::optional<eventlog::EventLog> log_;
  std::unique_ptr<recording::Recorder> recorder_;
  std::optional<state::Reloader> reloader_;
};

}  // namespace tervak::testing
