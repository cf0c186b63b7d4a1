// The kernel side of ignore marks over a model of a group's marks and of the hook that witnesses
// them: a mark is made only while enabled, attached and still under the generation it was judged
// in, and only once the witness holds the file; a flush, turning marks off and a forget take back
// what was made; a detached group is asked nothing more.
#include "exec/ignore_marks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/generation.h"
#include "support/fanotify_marks_model.h"
#include "support/temp_dir.h"

namespace tervak::exec {
namespace {

using testing::FanotifyMarksModel;

class IgnoreMarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "a", "a", 0755);
    testing::write_file(dir_ / "b", "b", 0755);
    a_ = ::open((dir_ / "a").c_str(), O_RDONLY | O_CLOEXEC);
    b_ = ::open((dir_ / "b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
    marks_.attach(kernel_, FanotifyMarksModel::kGroup);
  }
  void TearDown() override {
    ::close(a_);
    ::close(b_);
  }
  static ino_t ino(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
  }

  testing::TempDir dir_;
  int a_ = -1, b_ = -1;
  core::Generation generation_;
  FanotifyMarksModel kernel_;
  testing::WitnessModel witness_;
  IgnoreMarks marks_{generation_};
};

TEST_F(IgnoreMarksTest, MadeOnlyWhileEnabledAndTakenBackWhenTurnedOff) {
  auto made = marks_.ignore(a_, generation_.current());
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "marks are off until the hook is there";
  EXPECT_EQ(kernel_.calls(), 0);

  ASSERT_TRUE(marks_.set_enabled(true, &witness_));
  made = marks_.ignore(a_, generation_.current());
  ASSERT_TRUE(made) << made.error().one_line();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(kernel_.ignored(ino(a_)));

  ASSERT_TRUE(marks_.set_enabled(false));
  EXPECT_EQ(kernel_.ignored_count(), 0u);
  EXPECT_FALSE(*marks_.ignore(a_, generation_.current()));
  EXPECT_EQ(kernel_.ignored_count(), 0u);
}

// A judgement made before an advance never becomes a mark after the advance's flush, whichever
// comes first of the flush and the attempt.
TEST_F(IgnoreMarksTest, AJudgementOfAnEndedGenerationIsNeverInstalled) {
  ASSERT_TRUE(marks_.set_enabled(true, &witness_));
  const uint64_t judged_in = generation_.current();
  ASSERT_TRUE(*marks_.ignore(a_, judged_in));  // before the advance: made, then flushed
  generation_.advance();
  ASSERT_TRUE(marks_.flush());
  EXPECT_EQ(kernel_.ignored_count(), 0u);
  auto late = marks_.ignore(b_, judged_in);  // after it: refused
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(kernel_.ignored_count(), 0u);
  EXPECT_EQ(marks_.counts().stale, 1u);
  EXPECT_TRUE(*marks_.ignore(b_, generation_.current()));
  EXPECT_TRUE(kernel_.ignored(ino(b_)));
}

// The witness (the hook that checks marked files at each start) knows every marked file: it is
// told first, so one that cannot take it means no mark, and it lets go only once the kernel asks
// about the file again or its mark is flushed.
TEST_F(IgnoreMarksTest, TheWitnessHoldsEveryMarkedFile) {
  EXPECT_FALSE(marks_.set_enabled(true)) << "no marks without the hook";
  ASSERT_TRUE(marks_.set_enabled(true, &witness_));
  witness_.fail_vouching(true);
  EXPECT_FALSE(marks_.ignore(a_, generation_.current()));
  EXPECT_FALSE(kernel_.ignored(ino(a_)));
  witness_.fail_vouching(false);

  ASSERT_TRUE(*marks_.ignore(a_, generation_.current()));
  ASSERT_TRUE(*marks_.ignore(b_, generation_.current()));
  EXPECT_TRUE(witness_.holds(ino(a_)));
  struct stat st {};
  ASSERT_EQ(::fstat(a_, &st), 0);
  ASSERT_TRUE(marks_.asked(static_cast<int64_t>(st.st_dev), st.st_ino));
  EXPECT_FALSE(witness_.holds(ino(a_)));
  EXPECT_TRUE(witness_.holds(ino(b_)));

  kernel_.fail_with(EBADF);
  EXPECT_FALSE(marks_.flush());
  EXPECT_TRUE(witness_.holds(ino(b_))) << "a mark the flush may have left is still checked";
  kernel_.fail_with(0);
  ASSERT_TRUE(marks_.flush());
  EXPECT_EQ(witness_.count(), 0u);
}

TEST_F(IgnoreMarksTest, ForgetTakesBackOneInodeAndAnUnmarkedOneIsNoError) {
  ASSERT_TRUE(marks_.set_enabled(true, &witness_));
  ASSERT_TRUE(*marks_.ignore(a_, generation_.current()));
  ASSERT_TRUE(*marks_.ignore(b_, generation_.current()));
  ASSERT_TRUE(marks_.forget(a_));
  EXPECT_FALSE(kernel_.ignored(ino(a_)));
  EXPECT_TRUE(kernel_.ignored(ino(b_)));
  EXPECT_FALSE(witness_.holds(ino(a_)));
  EXPECT_TRUE(witness_.holds(ino(b_)));
  EXPECT_TRUE(marks_.forget(a_)) << "no mark left: nothing to take back";
}

TEST_F(IgnoreMarksTest, KernelRefusalsAreErrorsAndADetachedGroupIsAskedNothing) {
  ASSERT_TRUE(marks_.set_enabled(true, &witness_));
  kernel_.fail_with(ENOSPC);
  auto made = marks_.ignore(a_, generation_.current());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().one_line().find("ignore mark"), std::string::npos);
  EXPECT_FALSE(marks_.flush());
  EXPECT_TRUE(marks_.enabled()) << "a full mark table is no reason to stop";
  kernel_.fail_with(EINVAL);  // a kernel before FAN_MARK_IGNORE
  EXPECT_FALSE(marks_.ignore(a_, generation_.current()));
  EXPECT_FALSE(marks_.enabled());
  const int refused = kernel_.calls();
  EXPECT_FALSE(*marks_.ignore(a_, generation_.current()));
  EXPECT_EQ(kernel_.calls(), refused) << "not asked again";
  kernel_.fail_with(0);

  marks_.detach();
  const int before = kernel_.calls();
  EXPECT_FALSE(*marks_.ignore(a_, generation_.current()));
  EXPECT_TRUE(marks_.flush());
  EXPECT_TRUE(marks_.forget(a_));
  EXPECT_EQ(kernel_.calls(), before);
}

}  // namespace
}  // namespace tervak::exec
