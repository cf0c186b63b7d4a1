// The failure and exit path: which stream each outcome goes to with which status, that only the
// command-line parse keeps the help and usage kinds, and that a body that throws still ends as a
// reported failure.
#include "cli/exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervak::cli {
namespace {

// Checks how a command's result becomes output and an exit status. run_process forks, runs
// process_main in the child with both output streams on pipes, and returns what the parent
// collected as an Outcome. The ExitKinds test needs no child: it calls stop_error and as_failure
// directly and looks at the kind, message and causes of the errors they return.
struct Outcome {
  // Stays at -1 when the pipes can't be made, and is set to it when the child ends other than by
  // exiting; no expected status has that value.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only once every write end is closed. The parent must close
// its own copies first or this would wait forever.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  // Appending by length keeps NUL bytes, which the NUL case depends on.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// process_main in a child process whose standard output and error are captured.
Outcome run_process(std::vector<std::string> argv,
                    const std::function<Result<void>(const std::vector<std::string>&)>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  // The child must leave through _exit: returning would run the rest of the test program a second
  // time.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // The pointers refer to the strings in argv, which stay in place until the child exits.
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ::_exit(process_main(static_cast<int>(ptrs.size()), ptrs.data(), body));
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  // Waited for after both pipes are drained, because a child blocked on a full pipe would never
  // exit.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

TEST(ProcessMain, EachOutcomeHasItsStreamAndStatus) {
  // The length is given because a string built from the bare literal would end at the NUL, after
  // one character.
  const std::string nul("a\0b\n", 4);
  struct Case {
    const char* name;
    Result<void> result;
    Outcome want;
  } cases[] = {
      {"success", {}, {0, "", ""}},
      {"help", fail(Error("help text\n", ErrorKind::kHelp)), {0, "help text\n", ""}},
      {"usage", fail(Error("error: bad\n", ErrorKind::kUsage)), {2, "", "error: bad\n"}},
      {"failure with causes",
       fail(Error("root").context("outer")),
       {1, "", "Error: outer\n\nCaused by:\n    root\n"}},
      {"failure of another kind", fail(ErrorKind::kNotFound, "gone"), {1, "", "Error: gone\n"}},
      {"NUL bytes are written whole", fail(Error(nul, ErrorKind::kUsage)), {2, "", nul}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got =
        run_process({"prog"}, [&](const std::vector<std::string>&) { return c.result; });
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

TEST(ProcessMain, BodyGetsTheArgumentsAndMayThrow) {
  // The second list is empty, so process_main also has to cope with an argument count of zero.
  for (const auto& argv :
       {std::vector<std::string>{"prog", "a", "b"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const Outcome got =
        run_process(argv, [argv](const std::vector<std::string>& args) -> Result<void> {
          // Thrown only when the arguments arrived as given, so the report proves both.
          if (args == argv) throw std::runtime_error("boom");
          return {};
        });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: boom\n");
  }
}

TEST(ExitKinds, OnlyTheParseClaimsHelpAndUsage) {
  EXPECT_EQ(stop_error(ParseStop{ParseStop::Kind::kHelp, "msg", "text\n"}).kind(),
            ErrorKind::kHelp);
  const Error usage = stop_error(ParseStop{ParseStop::Kind::kUsage, "msg", "text\n"});
  EXPECT_EQ(usage.kind(), ErrorKind::kUsage);
  // The error carries the third member, the full text, and not "msg".
  EXPECT_EQ(usage.message(), "text\n");

  struct Case {
    const char* name;
    Error in;
    ErrorKind kind;
  } cases[] = {
      {"help from a command", Error("x", ErrorKind::kHelp), ErrorKind::kOther},
      {"usage with causes", Error("root", ErrorKind::kUsage).context("mid").context("top"),
       ErrorKind::kOther},
      {"another kind is kept", Error("root", ErrorKind::kNotFound).context("top"),
       ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = as_failure(c.in);
    EXPECT_EQ(out.kind(), c.kind);
    // Only the kind may change. The message and its causes stay as they were, so a command's own
    // usage error is reported as a plain failure with nothing lost.
    EXPECT_EQ(out.chain(), c.in.chain());
  }
}

}  // namespace
}  // namespace tervak::cli
