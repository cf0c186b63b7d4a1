// The real-time backend over the real kernel in notification mode, marking only a tmpfs the test
// mounts for itself: a program started there is observed, and nothing is held.
#include "backend/live_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/pipeline.h"
#include "platform/stop_signal.h"
#include "support/tmpfs_mount.h"

namespace tervak::backend {
namespace {

using namespace std::chrono_literals;

TEST(LiveKernel, ObservesAProgramStartedOnTheMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TmpfsMount mnt;
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of our own";
  testing::copy_file("/bin/true", mnt / "seen");
  platform::STOP.store(false);

  std::mutex mu;
  std::vector<ObservedExec> seen;
  ASSERT_EQ(::setenv("TERVAK_FANOTIFY_MOUNTS", mnt.path().c_str(), 1), 0);
  LiveBackend live("live", fanotify_notify_factory());
  auto done = std::async(std::launch::async, [&] {
    return live.observe([&](const ObservedExec& o) {
      std::lock_guard lock(mu);
      seen.push_back(o);
      return o.image_path == mnt / "seen" ? Flow::kStop : Flow::kContinue;
    });
  });
  // The subscription is not observable from here: start the program until it is seen.
  for (int i = 0; i < 100 && done.wait_for(0s) != std::future_status::ready; ++i) {
    EXPECT_EQ(testing::run_program(mnt / "seen").exit_status, 0) << "nothing is held";
    std::this_thread::sleep_for(50ms);
  }
  if (done.wait_for(5s) != std::future_status::ready) {
    platform::STOP.store(true);
    done.wait();
  }
  ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
  auto r = done.get();
  platform::STOP.store(false);
  if (!r) GTEST_SKIP() << "no fanotify here: " << r.error().one_line();
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().image_path, mnt / "seen");
  EXPECT_NE(seen.back().pid, static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace tervak::backend
