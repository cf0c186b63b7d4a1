/*
 * Checks how errors are built, wrapped and printed, and how the unwrapping macro passes them on.
 * Context is added from the inside out, while reports read from the outside in. The small
 * functions below give the macro both successes and failures to work on, and sum() records how far
 * it got.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace tervak {
namespace {

// The last context added becomes the headline. A single cause is printed without a number; two or
// more are numbered from 0, ending with the root.
TEST(ErrorReport, FormatsChainAsTheProcessPrintsIt) {
  struct Case {
    const char* name;
    Error error;
    const char* want;
  } cases[] = {
      {"single", Error("boom"), "Error: boom\n"},
      {"one cause", Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {"numbered causes", Error("root").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {"os error", Error::os(ENOENT, "open /x"),
       "Error: open /x\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.want);
  }
}

TEST(ErrorReport, KeepsKindAndErrnoThroughContext) {
  Error e = Error::os(EWOULDBLOCK).context("lock");
  EXPECT_EQ(e.kind(), ErrorKind::kWouldBlock);
  EXPECT_EQ(e.os_errno(), EWOULDBLOCK);
  // The one-line form joins the chain with ": ". The text and the number 11 are Linux's for
  // EWOULDBLOCK.
  EXPECT_EQ(e.one_line(), "lock: Resource temporarily unavailable (os error 11)");
}

Result<int> number(bool ok) {
  if (!ok) return fail(ErrorKind::kNotFound, "no number");
  return 7;
}

Result<std::pair<int, int>> pair_of(bool ok) {
  if (!ok) return fail(ErrorKind::kInvalidInput, "no pair");
  return std::pair{1, 2};
}

// Unwraps into new names and an existing one, several in one scope; an
// error returns at once, with the context when one is given, and nothing after it runs.
Result<int> sum(bool first, bool second, bool third, int& reached) {
  TERVAK_ASSIGN_OR_RETURN(const int a, number(first));
  reached = 1;
  int b = 0;
  // Assigns to the existing b instead of declaring a name.
  TERVAK_ASSIGN_OR_RETURN(b, number(second), "second number");
  reached = 2;
  // auto is needed: the comma in std::pair<int, int> would split the macro argument.
  TERVAK_ASSIGN_OR_RETURN(auto cd, pair_of(third));
  reached = 3;
  return a + b + cd.first + cd.second;
}

TEST(AssignOrReturn, UnwrapsOrReturnsTheError) {
  struct Case {
    bool first, second, third;
    int reached;
    const char* error;  // nullptr: the sum
  } cases[] = {
      {true, true, true, 3, nullptr},
      {false, true, true, 0, "no number"},
      {true, false, true, 1, "second number: no number"},
      {true, true, false, 2, "no pair"},
  };
  for (const auto& c : cases) {
    int reached = 0;
    const auto r = sum(c.first, c.second, c.third, reached);
    EXPECT_EQ(reached, c.reached);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      // 7 + 7 + 1 + 2 = 17.
      EXPECT_EQ(*r, 17);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().one_line(), c.error);
    }
  }
  int reached = 0;
  // The second call adds context, and the kind must survive it.
  EXPECT_EQ(sum(true, false, true, reached).error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace tervak
