// The activator against a scripted framework: the argument rule, the replacement decision, and
// every closing path (approval then completion, completion after a reboot, failures with chosen
// codes, properties) with the exact output and exit status of each.
#include "activator/delegate.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "activator/activator.h"
#include "activator/texts.h"
#include "activator/version_compare.h"

namespace tervak::activator {
namespace {

// Drives the activator's submit() with command lines and checks the text, status and exits that
// result. A run starts in Program::go, which submits through a ScriptedManager; the manager queues
// one task per scripted step, and running the queue makes each step call the Delegate. The
// delegate writes to the streams in Io and ends through its exit function, which here records the
// status and stops the queue. The tests are tables of cases, each run with a new Program, so
// streams, exits and requests do not carry over between rows.
constexpr char kId[] = "org.example.enforcer";

// A stream that counts its flushes, to prove a line reached the reader at once.
class FlushCountingBuf : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  // A flush on a std::ostream reaches its buffer through sync(), so counting here catches
  // std::flush and std::endl alike. The base call keeps the stream's normal result.
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

// The seam: a framework that answers a request with a scripted series of callbacks, each posted
// as its own task on the request's queue.
using Step = std::function<void(const Request&, RequestDelegate&)>;

class ScriptedManager final : public ExtensionManager {
 public:
  explicit ScriptedManager(std::vector<Step> script) : script_(std::move(script)) {}
  // The request is recorded and its steps only queued, so no callback runs inside submit(). Each
  // task captures the shared pointer and a copy of the step, which keeps both alive until the
  // queue reaches it. The delegate is looked up when the task runs.
  void submit_request(std::shared_ptr<Request> request) override {
    submitted.push_back(request);
    for (const Step& step : script_) {
      request->queue().async([request, step] { step(*request, *request->delegate()); });
    }
  }
  std::vector<std::shared_ptr<Request>> submitted;
  std::vector<ReplacementAction> actions;

 private:
  std::vector<Step> script_;
};

// The two trailing flags, awaiting and uninstalling, are left at their defaults; a row that needs
// them set spells out the whole record.
ExtensionProperties props(std::string short_version, std::string build, bool enabled = true) {
  return {kId, std::move(short_version), std::move(build), enabled};
}

Step approval() {
  return [](const Request& r, RequestDelegate& d) { d.needs_user_approval(r); };
}
Step finish(RequestResult result) {
  return [result](const Request& r, RequestDelegate& d) { d.did_finish(r, result); };
}
Step failure(long code, std::string text) {
  return [code, text](const Request& r, RequestDelegate& d) { d.did_fail(r, {code, text}); };
}
Step found(std::vector<ExtensionProperties> list) {
  return [list](const Request& r, RequestDelegate& d) { d.found_properties(r, list); };
}

// One run of the program over a script; an exit stops the queue as the process would end.
struct Program {
  explicit Program(std::vector<Step> script) : manager(std::move(script)) {}

  // The returned status tells only whether the command line was accepted: 0 for a submitted
  // request, 2 for a usage error. How the request ended is read from exits, so a failed activation
  // still returns 0 here and leaves 1 in exits.
  int go(const std::vector<std::string>& args) {
    const int status = submit(args, kId, manager, queue, delegate, io);
    queue.run_until_idle();
    return status;
  }

  // The members stand in order of dependence, because C++ initialises them in declaration order:
  // out needs out_buf, io needs both streams, and delegate needs io.
  FlushCountingBuf out_buf;
  std::ostringstream err;
  std::ostream out{&out_buf};
  std::vector<int> exits;
  MainQueue queue;
  ScriptedManager manager;
  // The function captures this, so a Program must stay where it was built; a copy or move would
  // leave it writing to the old object.
  Io io{out, err, [this](int status) {
          exits.push_back(status);
          // Without the stop, steps queued behind a closing callback would still run and add
          // output that a process that had ended could not produce.
          queue.stop();
        }};
  Delegate delegate{io};
};

TEST(Activator, ArgumentRule) {
  using Kind = Request::Kind;
  struct Case {
    std::vector<std::string> args;
    std::optional<Kind> kind;  // nullopt: usage error
    bool allow_downgrade;
  };
  // The flag is expected to be true exactly where it is the second of two words, even when the
  // command does not take it: "status --allow-downgrade" is a usage error and still reads true. In
  // first place, or followed by a third word, it reads false.
  const Case cases[] = {
      {{"activate"}, Kind::kActivation, false},
      {{"activate", "--allow-downgrade"}, Kind::kActivation, true},
      {{"deactivate"}, Kind::kDeactivation, false},
      {{"status"}, Kind::kProperties, false},
      {{}, std::nullopt, false},
      {{"--allow-downgrade", "activate"}, std::nullopt, false},
      {{"deactivate", "--allow-downgrade"}, std::nullopt, true},
      {{"status", "--allow-downgrade"}, std::nullopt, true},
      {{"activate", "now"}, std::nullopt, false},
      {{"Activate"}, std::nullopt, false},
      {{"STATUS"}, std::nullopt, false},
      {{"activate", "--allow-downgrade", "x"}, std::nullopt, false},
      {{"activate", "activate", "activate"}, std::nullopt, false},
      {{""}, std::nullopt, false},
      {{"--allow-downgrade"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse_args(c.args).allow_downgrade, c.allow_downgrade);
    // An empty script means no callback follows, so what is checked below comes from submit()
    // alone.
    Program run({});
    const int status = run.go(c.args);
    if (c.kind) {
      EXPECT_EQ(status, 0);
      // This must be an ASSERT, since the next lines index the first request.
      ASSERT_EQ(run.manager.submitted.size(), 1u);
      EXPECT_EQ(run.manager.submitted[0]->kind(), *c.kind);
      EXPECT_EQ(run.manager.submitted[0]->identifier(), kId);
      EXPECT_EQ(run.manager.submitted[0]->delegate(), &run.delegate);
      EXPECT_EQ(run.err.str(), "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(run.manager.submitted.empty());
      EXPECT_EQ(run.err.str(), kUsage);
      // The length is written as a number so that a change to kUsage itself is noticed; the
      // comparison above would follow such a change.
      EXPECT_EQ(run.err.str().size(), 65u);
    }
    // This variable outlives a Program, so each submission has to store it afresh. The table shows
    // it: "activate --allow-downgrade" leaves true, and the "deactivate" row after it expects
    // false. Usage errors store it too.
    EXPECT_EQ(allow_downgrade, c.allow_downgrade);
    EXPECT_EQ(run.out_buf.str(), "");
  }
}

TEST(Activator, NumericVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers, so 1.9 comes before 1.10 and 007 equals 7. A version that is a
  // prefix of the other comes first, as 1.2 before 1.2.1, and the empty string comes before 0. The
  // last pair has 20 and 21 digits, more than 64 bits hold, so converting the parts to integers
  // would not do.
  const Case cases[] = {
      {"1.9", "1.10", -1},  {"1.10", "1.9", 1},
      {"1.10", "1.10", 0},  {"9", "10", -1},
      {"1.2", "1.2.1", -1}, {"007", "7", 0},
      {"1.a", "1.b", -1},   {"", "0", -1},
      {"2", "10a", -1},     {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_numeric(c.a, c.b), c.order);
  }
}

TEST(Activator, ReplacementDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ExtensionProperties existing;
    ExtensionProperties offered;
    ReplacementAction action;
    const char* out;
    const char* err;
  };
  // Only the build decides. The first row raises the short version from 1.0 to 1.1 but lowers the
  // build from 1.10 to 1.9 and is refused; the third lowers the short version, raises the build
  // and is replaced. An equal build counts as a replacement, not a downgrade.
  const Case cases[] = {
      {"older build refused",
       {"activate"},
       props("1.0", "1.10"),
       props("1.1", "1.9"),
       ReplacementAction::kCancel,
       "",
       "refusing to downgrade build 1.10 to 1.9 (pass --allow-downgrade)\n"},
      {"older build allowed",
       {"activate", "--allow-downgrade"},
       props("1.0", "1.10"),
       props("1.1", "1.9"),
       ReplacementAction::kReplace,
       "replacing 1.0 (1.10) with 1.1 (1.9)\n",
       ""},
      {"newer build",
       {"activate"},
       props("1.0", "1.9"),
       props("0.9", "1.10"),
       ReplacementAction::kReplace,
       "replacing 1.0 (1.9) with 0.9 (1.10)\n",
       ""},
      {"equal build is replaced",
       {"activate"},
       props("2.0", "7"),
       props("2.1", "7"),
       ReplacementAction::kReplace,
       "replacing 2.0 (7) with 2.1 (7)\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReplacementAction> actions;
    // Capturing by reference is sound because the step runs inside go(), while actions and the row
    // still exist.
    Program run({[&](const Request& r, RequestDelegate& d) {
      actions.push_back(d.action_for_replacing(r, c.existing, c.offered));
    }});
    EXPECT_EQ(run.go(c.args), 0);
    EXPECT_EQ(actions, std::vector<ReplacementAction>{c.action});
    EXPECT_EQ(run.out_buf.str(), c.out);
    EXPECT_EQ(run.err.str(), c.err);
    // The decision never ends the program: the framework's closing callback does.
    EXPECT_TRUE(run.exits.empty());
  }
}

TEST(Activator, ClosingCallbacks) {
  const std::string approval_line = std::string(kApprovalLine) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> script;
    std::string out;
    std::string err;
    std::vector<int> exits;  // empty: still waiting
  };
  const Case cases[] = {
      {"completed", {"activate"}, {finish(RequestResult::kCompleted)}, "done\n", "", {0}},
      {"after a reboot",
       {"deactivate"},
       {finish(RequestResult::kWillCompleteAfterReboot)},
       "done; takes effect after a reboot\n",
       "",
       {0}},
      {"approval pending", {"activate"}, {approval()}, approval_line, "", {}},
      {"approval then completed",
       {"activate"},
       {approval(), finish(RequestResult::kCompleted)},
       approval_line + "done\n",
       "",
       {0}},
      {"approval then reboot",
       {"activate"},
       {approval(), finish(RequestResult::kWillCompleteAfterReboot)},
       approval_line + "done; takes effect after a reboot\n",
       "",
       {0}},
      {"approval then failure",
       {"activate"},
       {approval(), failure(11, "cancelled by the user")},
       approval_line,
       "failed: cancelled by the user (ExtensionRegistryError 11)\n",
       {1}},
      {"authorization required",
       {"deactivate"},
       {failure(13, "needs root")},
       "",
       std::string("failed: needs root (ExtensionRegistryError 13)\n") + kAuthorizationHint + "\n",
       {1}},
      {"another code",
       {"activate"},
       {failure(4, "not found")},
       "",
       "failed: not found (ExtensionRegistryError 4)\n",
       {1}},
      {"negative code",
       {"activate"},
       {failure(-13, "odd")},
       "",
       "failed: odd (ExtensionRegistryError -13)\n",
       {1}},
      {"refused downgrade then cancelled",
       {"activate"},
       {[](const Request& r, RequestDelegate& d) {
          // The answer is dropped: the cancellation that follows is scripted, so the row checks
          // only that both messages appear, in this order, and that the exit comes from the
          // failure.
          d.action_for_replacing(r, props("1", "2"), props("1", "1"));
        },
        failure(11, "replacement cancelled")},
       "",
       "refusing to downgrade build 2 to 1 (pass --allow-downgrade)\n"
       "failed: replacement cancelled (ExtensionRegistryError 11)\n",
       {1}},
      {"nothing installed",
       {"status"},
       {found({})},
       std::string(kId) + ": not installed\n",
       "",
       {0}},
      {"two records",
       {"status"},
       {found({props("1.2", "12"),
               {kId, "1.1", "11", false, /*awaiting=*/true, /*uninstalling=*/true}})},
       std::string(kId) + " 1.2 (12): enabled\n" + kId +
           " 1.1 (11): disabled, awaiting approval, uninstalling\n",
       "",
       {0}},
      {"the first closing callback ends it",
       {"status"},
       {found({}), finish(RequestResult::kCompleted)},
       std::string(kId) + ": not installed\n",
       "",
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program run(c.script);
    // Zero holds for the failing rows as well, since their command lines are valid.
    EXPECT_EQ(run.go(c.args), 0);
    EXPECT_EQ(run.out_buf.str(), c.out);
    EXPECT_EQ(run.err.str(), c.err);
    // Comparing the whole list also catches a second exit. In the last row, found({}) ends the run
    // with 0, and the completion queued after it must leave neither "done" nor another entry.
    EXPECT_EQ(run.exits, c.exits);
  }
}

TEST(Activator, ApprovalLineIsFlushedAtOnce) {
  Program run({approval()});
  run.go({"activate"});
  // While approval is pending the program keeps waiting and does not exit, so a line left in the
  // buffer would not be seen by the user who has to act on it.
  EXPECT_EQ(run.out_buf.flushes, 1);
  EXPECT_TRUE(run.exits.empty());
}

}  // namespace
}  // namespace tervak::activator
