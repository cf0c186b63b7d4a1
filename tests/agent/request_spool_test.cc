// The request spool worked through in-process on real directories: which lines are judged and
// which skipped (and why), the caps, spools that must fail before anything is appended, learn
// candidates, the high-water count during a long spool, and what a failed report leaves behind.
#include "agent/request_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/bootstrap.h"
#include "agent/request_line.h"
#include "eventlog/log_format.h"
#include "platform/accounts.h"
#include "platform/diag.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using state::parse_persist_state;

using testing::exists;
using ::testing::HasSubstr;
using testing::lines_of;
using testing::names_in;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// Seconds. It appears unchanged in the records and reports, and multiplied by 1000000000 in the
// name of a processed spool.
constexpr int64_t kRunNow = 1800000000;

// A test offers a signed policy, writes a spool, calls run() and inspects what is left on disk.
// The data and inbox directories last for the whole test, so a second run() meets the log, state
// and policy of the first, as a restarted agent would.
class RequestSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostics pile up here over all runs of a test, while out_ is emptied at the start of each
    // run().
    diag::capture_for_test(captured_, "info");
    ASSERT_EQ(::mkdir(common_.data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((common_.data + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(common_.inbox.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    // The raw key bytes make signer_ a trust anchor. run() passes no anchors from the environment,
    // so the policies offered below depend on this file.
    write_file(common_.data + "/trust/operator.pub", std::string(key.begin(), key.end()));
  }

  // Puts a policy in the inbox; it is taken up by the bootstrap of the next run(). The version is
  // raised before use, so offers count 1, 2 and so on, and a later one is newer. With no rules
  // given, the default decision denies each request, and the mode alone settles whether that
  // blocks.
  void offer_policy(core::Mode mode, std::vector<core::Rule> rules = {}) {
    core::PolicyDoc p;
    p.policy_id = "baseline";
    p.version = ++version_;
    p.mode = mode;
    p.default_decision = core::Decision::kDeny;
    p.rules = std::move(rules);
    const auto bytes = testing::signed_policy_envelope(p, signer_);
    write_file(common_.inbox + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }
  void spool(const std::string& text) { write_file(spool_path(), text); }
  std::string spool_path() const { return common_.inbox + "/requests.jsonl"; }

  // One `run` after the posture: bootstrap, then the spool, with `fs` under the spool's work.
  Result<void> run(platform::Fs& fs = platform::real_fs()) {
    out_.str("");
    auto ctx = bootstrap(
        common_, BootstrapSeam{.accounts = accounts_, .clock = clock_, .anchors_env = nullptr});
    if (!ctx) return fail(std::move(ctx.error()));
    // The file system passed in is used for the spool step only, not for bootstrap, so an injected
    // failure cannot hit the adoption of the policy.
    return process_request_spool(*ctx, common_, out_, SpoolSeam{fs, clock_});
  }

  std::vector<std::string> log_records() {
    const std::string path = common_.data + "/events.log";
    // A log that is absent and one that is empty both give no records; a test that cares which
    // must check the file too.
    return exists(path) ? lines_of(read_file(path)) : std::vector<std::string>{};
  }
  // Reads the count back from disk, so it shows what would survive a crash. State that does not
  // parse reads as 0.
  uint64_t durable_hwm() {
    auto state = parse_persist_state(read_file(common_.data + "/state/replay.json"));
    return state ? state->log_hwm : 0;
  }
  // Names in the outgoing report directory, inbox/spool, which is not the incoming request file at
  // spool_path().
  std::vector<std::string> reports() {
    const std::string spool = common_.inbox + "/spool";
    return exists(spool) ? names_in(spool) : std::vector<std::string>{};
  }

  TempDir tmp_;
  // The initializer reads tmp_, so tmp_ must stay declared above it: members are initialized in
  // declaration order.
  Common common_ = [this] {
    Common c;
    c.data = tmp_ / "data";
    c.inbox = tmp_ / "inbox";
    return c;
  }();
  TestSigner signer_{7};
  uint64_t version_ = 0;
  platform::FakeAccounts accounts_;
  platform::FixedClock clock_{kRunNow};
  std::ostringstream captured_;
  std::ostringstream out_;
};

// Of eight lines, 3, 4 and 8 are judged, 5, 6 and 7 are skipped with a warning, and the two blank
// ones are passed over silently but still count in the line numbers.
TEST_F(RequestSpool, JudgesGoodLinesAndSkipsBadOnes) {
  offer_policy(core::Mode::kAudit);
  spool(std::string("\n") +  // 1: empty
        "   \t \r\n" +       // 2: spaces
        R"(["exec","/bin/ls"])"
        "\r\n" +  // 3: array
        R"({"surface":"exec","path":"/bin/ls","colour":"blue"})"
        "\n" +  // 4: unknown key
        R"({"surface":"both","path":"/bin/ls"})"
        "\n" +  // 5: both
        R"({"surface":"exec","path":"/x","sha256_hex":")" +
        std::string(63, 'a') + "\"}\n" +          // 6
        "{not json\n" +                           // 7
        R"(  ["write","/tmp/f",null,"Pub"]  )");  // 8: no final LF
  ASSERT_TRUE(run().has_value());
  // The default decision is deny, yet audit mode blocks nothing, so the second number is 0.
  EXPECT_EQ(out_.str(), "\nprocessed 3 requests; 0 would block/blocked; report spooled\n");

  const std::string warnings = captured_.str();
  EXPECT_THAT(
      warnings,
      HasSubstr("WARN tervak_enforcer: skipping malformed spool line line=5 error=\"unknown "
                "surface 'both' (expected exec|write)\""));
  EXPECT_THAT(warnings, HasSubstr("line=6 error=\"hash must be hex: "));
  EXPECT_THAT(warnings, HasSubstr("line=7 error=\"parse spool line: "));
  size_t warns = 0;
  // Adds 1 for each line that carries the level. A total of 3 proves that neither the blank lines
  // nor the unknown key caused a warning.
  for (const auto& l : lines_of(warnings)) warns += l.find(" WARN ") != std::string::npos;
  EXPECT_EQ(warns, 3u) << warnings;

  const auto records = log_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0], HasSubstr(R"("ts":1800000000,"surface":"exec")"));
  EXPECT_THAT(records[2], HasSubstr(R"("publisher":"Pub")"));
  EXPECT_THAT(records[2], HasSubstr(R"("enforced":false)"));
  EXPECT_EQ(durable_hwm(), 3u);

  // Processed: renamed with the clock's nanoseconds, one report, and the next run finds nothing.
  EXPECT_FALSE(exists(spool_path()));
  EXPECT_TRUE(exists(spool_path() + ".done-1800000000000000000"));
  ASSERT_EQ(reports().size(), 1u);
  const std::string report = read_file(common_.inbox + "/spool/" + reports()[0]);
  EXPECT_THAT(report, HasSubstr(R"("agent_version": "0.0.2")"));
  EXPECT_THAT(report, HasSubstr(R"("sent_at": 1800000000)"));
  EXPECT_THAT(report, HasSubstr(R"("count": 2)")) << "/bin/ls seen twice, one candidate";
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(out_.str(), "\nno request spool at " + spool_path() + " \u2013 nothing to process\n");
}

TEST_F(RequestSpool, CandidatesOnlyWhenNotEnforcing) {
  const std::string line =
      R"({"surface":"exec","path":"/opt/a","sha256_hex":")" + std::string(64, 'B') + "\"}\n";
  // Both modes run against the same data directory, the enforcing policy replacing the audit one
  // as version 2.
  for (const auto mode : {core::Mode::kAudit, core::Mode::kEnforce}) {
    SCOPED_TRACE(core::display_name(mode));
    offer_policy(mode);
    spool(line + line);
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(out_.str(), mode == core::Mode::kEnforce
                              ? "\nprocessed 2 requests; 2 would block/blocked; report spooled\n"
                              : "\nprocessed 2 requests; 0 would block/blocked; report spooled\n");
    std::string newest;
    // Picks the greatest name, which is the latest report as long as names sort by time; the clock
    // step at the end of the loop keeps them apart.
    for (const auto& name : reports()) newest = std::max(newest, name);
    const std::string report = read_file(common_.inbox + "/spool/" + newest);
    if (mode == core::Mode::kEnforce) {
      EXPECT_THAT(report, HasSubstr(R"("candidates": [])"));
    } else {
      EXPECT_THAT(report, HasSubstr(R"("count": 2)"));
      EXPECT_THAT(report, HasSubstr(std::string(64, 'B'))) << "the hash text as given";
    }
    clock_.set(kRunNow + static_cast<int>(mode) + 1);  // distinct report and done names
  }
}

TEST_F(RequestSpool, LineCap) {
  offer_policy(core::Mode::kObserve);
  // Lines of exactly the cap and one byte over it, after trimming the spaces around them.
  auto line_of = [](size_t size) {
    const std::string head = R"({"surface":"exec","path":"/p","pad":")";
    // size covers the text from the opening to the closing brace. The head takes 37 bytes and the
    // closing quote and brace 2, so for 65536 the filler is 65497 bytes. The spaces and line feed
    // come on top.
    return "  " + head + std::string(size - head.size() - 2, 'x') + "\"}  \n";
  };
  // With its four spaces the first line is longer than the cap as written, so it is judged only if
  // trimming comes before the length check.
  spool(line_of(kMaxSpoolLineBytes) + line_of(kMaxSpoolLineBytes + 1));
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(out_.str(), HasSubstr("processed 1 requests"));
  EXPECT_THAT(captured_.str(), HasSubstr("line=2 error=\"spool line is over the 65536-byte cap\""));
}

TEST_F(RequestSpool, BadSpoolsFailBeforeAnythingIsAppended) {
  offer_policy(core::Mode::kEnforce);
  // A well-formed request, so the symbolic link case can fail only because of the link and not
  // because of what it points to.
  write_file(tmp_ / "elsewhere", R"(["exec","/bin/ls"])");
  struct Case {
    const char* name;
    // Run inside the loop, not while the table is built, because all cases create something at the
    // same path.
    std::function<void()> make;
    std::string message_part;
  } cases[] = {
      {"symbolic link",
       [&] { ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), spool_path().c_str()), 0); },
       "open " + spool_path()},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(spool_path().c_str(), 0600), 0); },
       spool_path() + " is not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(spool_path().c_str(), 0700), 0); },
       spool_path() + " is not a regular file"},
      {"invalid utf-8", [&] { spool("[\"exec\",\"/bin/\xff\"]\n"); },
       spool_path() + " is not valid UTF-8"},
      {"one byte over the cap", [&] { spool(std::string(kMaxRequestSpoolBytes + 1, '\n')); },
       spool_path() + " is over the 16777216-byte cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // For the fifo this must also return: it has no writer, and a plain blocking open for reading
    // would hang.
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message_part);
    EXPECT_TRUE(log_records().empty());
    // log_records() is empty for a missing log as well as an empty one; this line settles that no
    // log file was created.
    EXPECT_FALSE(exists(common_.data + "/events.log"));
    EXPECT_TRUE(exists(spool_path())) << "left for the operator";
    // The path may hold a directory, a fifo, a link or a file, and must be free again before the
    // next case creates its own.
    ASSERT_EQ(::system(("rm -rf '" + spool_path() + "'").c_str()), 0);
  }
  // Exactly at the cap: read (and holding only empty lines, nothing judged).
  spool(std::string(kMaxRequestSpoolBytes, '\n'));
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(out_.str(), HasSubstr("processed 0 requests"));
}

TEST_F(RequestSpool, NoPolicyLeavesTheSpoolAlone) {
  // The line itself is valid, so the missing policy is the only thing that can stop the run.
  spool(R"(["exec","/bin/ls"])");
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request spool present but no active policy");
  EXPECT_TRUE(exists(spool_path()));
}

// Fails the n-th write made through it (the event log's appends; the store writes through its
// own file system), as a full disk would.
class FailNthWrite : public platform::ForwardingFs {
 public:
  FailNthWrite(uint64_t n) : ForwardingFs(platform::real_fs()), n_(n) {}
  Result<size_t> write(int fd, std::span<const std::byte> b) override {
    // Counts from 1 and fails once: with 290, writes 1 to 289 go through, the 290th reports a full
    // disk, and later ones would go through again.
    if (++writes_ == n_) return fail(Error::os(ENOSPC));
    return base_.write(fd, b);
  }

 private:
  uint64_t n_;
  uint64_t writes_ = 0;
};

TEST_F(RequestSpool, HighWaterCountKeptDuringALongSpool) {
  offer_policy(core::Mode::kEnforce);
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += R"(["exec","/bin/ls"])"
            "\n";
  spool(text);

  // The disk fills at the 290th append: the run fails with the count made durable at 256.
  FailNthWrite full(290);
  auto r = run(full);
  ASSERT_FALSE(r.has_value());
  // The count on disk trails the log by 33 here: 289 records were appended, but the last save came
  // at 256.
  EXPECT_EQ(durable_hwm(), 256u);
  EXPECT_EQ(log_records().size(), 289u);
  EXPECT_TRUE(exists(spool_path())) << "not processed: the next run repeats it";
  EXPECT_TRUE(reports().empty());

  // The repeat appends all 300 again and persists the final count.
  ASSERT_TRUE(run().has_value());
  // The repeat continues from the 289 records in the log, not from the saved 256: 289 + 300 = 589.
  // Count and log agree again.
  EXPECT_EQ(durable_hwm(), 589u);
  EXPECT_EQ(log_records().size(), 589u);
}

TEST_F(RequestSpool, FailedReportLeavesTheSpoolUnrenamed) {
  offer_policy(core::Mode::kAudit);
  spool(R"(["exec","/bin/ls"])");
  ASSERT_EQ(::mkdir((tmp_ / "real-spool").c_str(), 0700), 0);
  // The link leads to a real, usable directory, so the refusal is about the link itself and not a
  // missing target.
  ASSERT_EQ(::symlink((tmp_ / "real-spool").c_str(), (common_.inbox + "/spool").c_str()), 0);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("is a symlink; refusing to spool through it"));
  EXPECT_TRUE(exists(spool_path()));
  EXPECT_EQ(log_records().size(), 1u) << "appended events stay in the log";
  EXPECT_EQ(out_.str(), "") << "no summary without a report";
}

// Refuses the rename that marks the spool processed.
class NoRename : public platform::ForwardingFs {
 public:
  NoRename() : ForwardingFs(platform::real_fs()) {}
  // Fails without touching either path, so the spool keeps its name.
  Result<void> sys_rename(const std::string&, const std::string&) override {
    return fail(Error::os(EACCES));
  }
};

TEST_F(RequestSpool, FailedRenameIsOnlyAWarning) {
  offer_policy(core::Mode::kAudit);
  spool(R"(["exec","/bin/ls"])");
  NoRename fs;
  ASSERT_TRUE(run(fs).has_value());
  EXPECT_THAT(captured_.str(), HasSubstr("WARN tervak_enforcer: could not mark the request spool "
                                         "processed; the next run repeats it error=\"rename "));
  EXPECT_TRUE(exists(spool_path()));
  // The report is there although the rename failed, so it does not depend on the marking. Since
  // the spool also remains, the next run will judge the same lines again.
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace tervak::agent
