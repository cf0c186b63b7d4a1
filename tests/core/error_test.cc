#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tervak {
namespace {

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
  EXPECT_EQ(e.one_line(), "lock: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace tervak
