// The start of the native-code judgement: when the hook is not even tried (a partial mark list
// without a cgroup, a build without it), what a refused load says, and a loaded hook told the
// marked file systems, in the mode of the run.
#include "agent/native_code_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "eventlog/event_log.h"
#include "hook/maps.h"
#include "support/native_code_maps_fake.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using testing::FakeMaps;

class NativeCodeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    auto log = eventlog::open_log(data_, {}, 0);
    ASSERT_TRUE(log) << log.error().one_line();
    core::PolicyDoc p;
    p.policy_id = "baseline";
    p.version = 1;
    p.mode = core::Mode::kEnforce;
    p.default_decision = core::Decision::kDeny;
    state_ = std::make_unique<enforce::Enforcement>(p, std::move(*log), 0, store_,
                                                    enforce::EnforceOptions{});
  }

  // A seam whose loader hands out a fake (or fails with `refusal_`) and counts its calls.
  NativeCodeSeam seam(std::optional<std::string> cgroup = std::nullopt) {
    NativeCodeSeam s;
    s.built = true;
    s.lsm_list = [] { return std::optional<std::string>("capability,bpf"); };
    s.scope = [cgroup] { return hook::HookScope{.cgroup = cgroup}; };
    s.load = [this](const hook::HookScope& scope,
                    bool enforcing) -> Result<std::unique_ptr<hook::NativeCodeMaps>> {
      ++loads_;
      loaded_scope_ = scope;
      loaded_enforcing_ = enforcing;
      if (refusal_) return fail(Error::os(*refusal_, "load the kernel hook"));
      auto maps = std::make_unique<FakeMaps>();
      maps_ = maps.get();
      return std::unique_ptr<hook::NativeCodeMaps>(std::move(maps));
    };
    return s;
  }

  testing::TempDir tmp_;
  std::string data_ = tmp_ / "data";
  enforce::GuardedStore store_;
  std::unique_ptr<enforce::Enforcement> state_;
  int loads_ = 0;
  std::optional<int> refusal_;
  hook::HookScope loaded_scope_;
  bool loaded_enforcing_ = false;
  FakeMaps* maps_ = nullptr;
};

TEST_F(NativeCodeStart, NotTriedWhereItWouldReachBeyondTheMarks) {
  NativeCodeRun run = start_native_code(*state_, seam(), "/srv:/opt");
  EXPECT_EQ(loads_, 0);
  EXPECT_FALSE(run.watch);
  EXPECT_EQ(platform::native_code_words(run.found).rfind("not judged: TERVAK_FANOTIFY_MOUNTS", 0),
            0u);

  NativeCodeSeam unbuilt = seam();
  unbuilt.built = false;
  run = start_native_code(*state_, unbuilt, nullptr);
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(platform::native_code_words(run.found).rfind("not judged: this build has no", 0), 0u);
}

TEST_F(NativeCodeStart, ARefusedLoadSaysWhatTheKernelAnswered) {
  refusal_ = EPERM;
  NativeCodeRun run = start_native_code(*state_, seam(), nullptr);
  EXPECT_EQ(loads_, 1);
  EXPECT_FALSE(run.watch);
  EXPECT_FALSE(platform::native_code_judged(run.found));
  EXPECT_EQ(platform::native_code_words(run.found),
            "not judged: the kernel refused the hook (load the kernel hook: Operation not "
            "permitted (os error 1))");
}

TEST_F(NativeCodeStart, ALoadedHookIsToldTheMarkedFileSystems) {
  // "/" is a mount point of every mount namespace; the scope's cgroup lets a partial list load.
  NativeCodeRun run = start_native_code(*state_, seam("/sys/fs/cgroup/unified/t"), "/");
  ASSERT_TRUE(run.watch);
  EXPECT_TRUE(platform::native_code_judged(run.found));
  EXPECT_EQ(loaded_scope_.cgroup, "/sys/fs/cgroup/unified/t");
  EXPECT_TRUE(loaded_enforcing_);
  // Marked and set before the watch's thread starts, which only polls the fake from then on.
  ASSERT_NE(maps_, nullptr);
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  ASSERT_EQ(maps_->superblocks.size(), 1u);
  EXPECT_EQ(maps_->superblocks.begin()->first, hook::kernel_dev(root.st_dev));
  EXPECT_EQ(maps_->enforcing_, true);
  run.watch->stop();
}

}  // namespace
}  // namespace tervak::agent
