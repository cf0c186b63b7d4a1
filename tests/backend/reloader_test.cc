// The inbox reloader over a real inbox and state directory: the first poll, the one-second
// spacing, change by content only, and planted files that must never cost the running policy.
#include "state/reloader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/pipeline_support.h"

namespace tervak::state {
namespace {

using ::testing::HasSubstr;
using testing::policy_doc;
using testing::write_file;

class ReloaderTest : public testing::PipelineFixture {
 protected:
  size_t infos() const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = 0;
         (at = text.find("policy in force after inbox change", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }
  std::string policy_path() const { return inbox_ + "/policy.tvk"; }
};

TEST_F(ReloaderTest, FirstPollAtOnceThenOnlyOnContentChange) {
  offer(policy_doc(4, core::Decision::kAllow));
  auto first = reloader_->poll(*store_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, 4u);
  EXPECT_THAT(log_text(), HasSubstr("INFO tervak_enforcer::apply: policy in force after inbox "
                                    "change id=\"baseline\" version=4 mode=\"Enforce\""));

  // A hundred polls within the second: not one fingerprint.
  const int readings = clock_.readings;
  offer(policy_doc(5, core::Decision::kAllow));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(reloader_->poll(*store_).has_value());
  EXPECT_EQ(clock_.readings, readings + 100);
  EXPECT_EQ(infos(), 1u);

  clock_.advance_s(1);
  auto second = reloader_->poll(*store_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->version, 5u);

  // Same bytes rewritten, permissions changed: no refresh.
  offer(policy_doc(5, core::Decision::kAllow));
  ASSERT_EQ(::chmod(policy_path().c_str(), 0644), 0);
  clock_.advance_s(1);
  EXPECT_FALSE(reloader_->poll(*store_).has_value());
  EXPECT_EQ(infos(), 2u);

  // An older version: refused, the cached one is returned again with the INFO line.
  offer(policy_doc(3, core::Decision::kDeny));
  clock_.advance_s(1);
  auto older = reloader_->poll(*store_);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->version, 5u);
  EXPECT_EQ(infos(), 3u);
}

TEST_F(ReloaderTest, NothingInForceYieldsNothing) {
  EXPECT_FALSE(reloader_->poll(*store_).has_value());
  EXPECT_EQ(infos(), 0u);
}

TEST_F(ReloaderTest, PlantedFilesNeverCostTheRunningPolicy) {
  offer(policy_doc(2, core::Decision::kAllow));
  ASSERT_TRUE(reloader_->poll(*store_).has_value());

  // Each plant follows a poll of the valid bundle, so every plant is a change that refreshes.
  const auto swap = [&](const std::function<void()>& plant) {
    ::unlink(policy_path().c_str());  // the previous plant
    offer(policy_doc(2, core::Decision::kAllow));
    clock_.advance_s(1);
    reloader_->poll(*store_);
    ASSERT_EQ(::unlink(policy_path().c_str()), 0);
    plant();
    clock_.advance_s(1);
    auto got = reloader_->poll(*store_);  // never hangs, never drops the cached policy
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->version, 2u);
  };
  swap([&] { ASSERT_EQ(::mkfifo(policy_path().c_str(), 0600), 0); });
  swap([&] { ASSERT_EQ(::symlink("/etc/passwd", policy_path().c_str()), 0); });
  swap([&] {
    const int fd = ::open(policy_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // sparse: read only up to the cap
    ::close(fd);
  });
  EXPECT_EQ(fingerprint_inbox(inbox_, platform::real_fs())[0], std::nullopt);
}

// A file under a name the agent never reads is named once in a warning, however often the
// inbox is polled; hidden names (deliveries in progress) and the spool are not.
TEST_F(ReloaderTest, UnreadInboxNamesAreNamedOnce) {
  offer(policy_doc(2, core::Decision::kAllow));
  write_file(inbox_ + "/corp-v7.tvk", "x");
  write_file(inbox_ + "/.policy.tvk.part", "x");
  ASSERT_EQ(::mkdir((inbox_ + "/spool").c_str(), 0700), 0);
  const auto named = [&](const std::string& name) {
    const std::string text = log_text();
    const std::string field = "name=\"" + name + "\"";
    size_t n = 0;
    for (size_t at = 0; (at = text.find(field, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    reloader_->poll(*store_);
    clock_.advance_s(1);
  }
  EXPECT_THAT(log_text(),
              HasSubstr("WARN tervak_enforcer::apply: inbox file not read: not a bundle name the "
                        "agent reads name=\"corp-v7.tvk\" reads=\"policy.tvk, update.tvk\""));
  EXPECT_EQ(named("corp-v7.tvk"), 1u);
  EXPECT_EQ(named(".policy.tvk.part"), 0u);
  EXPECT_EQ(named("spool"), 0u);

  // A later name is named on the next poll. The directory's times are set apart explicitly: a
  // coarse clock could give the new entry the time of the last listing.
  write_file(inbox_ + "/update-v2.tvk", "x");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, inbox_.c_str(), times, 0), 0);
  reloader_->poll(*store_);
  clock_.advance_s(1);
  reloader_->poll(*store_);
  EXPECT_EQ(named("update-v2.tvk"), 1u);
  EXPECT_EQ(named("corp-v7.tvk"), 1u);
}

}  // namespace
}  // namespace tervak::state
