// `eval` and `run` as processes on real directories: the identity and verdict lines for real
// programs, the option rules around hashes and publishers, and a `run` killed in the middle of a
// long spool, after which the next `run` opens the log and continues its chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "e2e/process_support.h"
#include "eventlog/log_format.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A real program of this host, by its resolved path.
const std::string kTrue = "/usr/bin/true";

// Each test gets its own data and inbox directories, and every agent run is a separate process, so
// the test and the agent share state only through files: the operator key and signed policy going
// in, events.log coming out. Runs within one test append to the same log, which makes their order
// matter.
class EvalRunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data_ + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    // This is the public half of the signer drop_policy signs with. The iterator range copies the
    // raw key bytes whole, even where one of them is zero.
    write_file(data_ + "/trust/operator.pub", std::string(key.begin(), key.end()));
  }
  // Writes straight to the final name, with no rename, because the tests call this only while no
  // agent process is running. The version is fixed at 1, and anything the rules leave unmatched
  // falls to the default deny.
  void drop_policy(core::Mode mode, std::vector<core::Rule> rules) {
    core::PolicyDoc doc;
    doc.policy_id = "baseline";
    doc.version = 1;
    doc.mode = mode;
    doc.default_decision = core::Decision::kDeny;
    doc.rules = std::move(rules);
    const auto bytes = signed_policy_envelope(doc, signer_);
    write_file(inbox_ + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }
  ProcessResult agent(std::vector<std::string> args) {
    args.insert(args.begin(), {"tervak-enforcer"});
    // Position 2 is just after the program name and the subcommand, so {"eval", "--path", "/x"}
    // becomes tervak-enforcer eval --data D --inbox I --path /x. The caller's list must therefore
    // start with a subcommand and never be empty.
    args.insert(args.begin() + 2, {"--data", data_, "--inbox", inbox_});
    return run_process(kEnforcerBinary, args, {"TERVAK_LOG=warn"});
  }
  // The complete records of the log; `torn_tail_ok` tolerates a last line cut by a kill.
  std::vector<eventlog::Record> records(bool torn_tail_ok = false) {
    std::vector<eventlog::Record> out;
    const auto lines = lines_of(read_file(data_ + "/events.log"));
    for (size_t i = 0; i < lines.size(); ++i) {
      auto r = eventlog::parse_record(lines[i]);
      // Only the very last line may be unreadable. A bad line further up still fails the test,
      // even after a kill.
      if (!r && torn_tail_ok && i + 1 == lines.size()) break;
      EXPECT_TRUE(r.has_value()) << lines[i];
      if (r) out.push_back(*r);
    }
    return out;
  }

  // Declared before data_ and inbox_, whose initializers use it.
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  TestSigner signer_{7};
};

TEST_F(EvalRunProcess, EvalJudgesRealPrograms) {
  const std::string bytes = read_file(kTrue);
  const std::string hex = core::hex_encode(core::sha256(bytes));
  // The same digest that deny-true names, in the other letter case. Given for a write to /opt/x it
  // is still expected to end in DefaultDeny, not in that rule.
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  core::Rule deny_true{"deny-true", core::Decision::kDeny, core::MatchHash{core::sha256(bytes)}};
  core::Rule allow_bin{"allow-bin", core::Decision::kAllow, core::MatchPath{"/usr/bin/**"}};
  // Both this rule and deny-true match /usr/bin/true, and the first case expects deny-true to
  // decide. The second case names a file that does not exist, leaving only the path to match.
  allow_bin.priority = -1;
  core::Rule signed_ok{"signed", core::Decision::kAllow, core::MatchPublisher{"Trusted Co"}};
  drop_policy(core::Mode::kEnforce, {deny_true, allow_bin, signed_ok});

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"hash rule on the agent's own hash",
       {"eval", "--surface", "exec", "--path", kTrue},
       "identity       : sha256=" + hex + " kind=Elf size=" + std::to_string(bytes.size()) +
           "\nExec " + kTrue + " -> Deny (enforced=true, reason=DenyRule, rule=deny-true)\n"},
      {"path rule",
       {"eval", "--surface", "exec", "--path", "/usr/bin/no-such-tool"},
       "Exec /usr/bin/no-such-tool -> Allow (enforced=false, reason=AllowRule, rule=allow-bin)\n"},
      {"unknown program, no file",
       {"eval", "--surface", "EXEC", "--path", "/opt/nothing/here"},
       "Exec /opt/nothing/here -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"},
      {"given hash, upper case, no identification",
       {"eval", "--surface", "write", "--path", "/opt/x", "--hash", upper},
       "Write /opt/x -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"},
      {"asserted publisher is unverified",
       {"eval", "--surface", "exec", "--path", "/opt/x", "--publisher", "Trusted Co"},
       "Exec /opt/x -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"},
      {"asserted publisher, assumed verified",
       {"eval", "--surface", "exec", "--path", "/opt/x", "--publisher", "Trusted Co",
        "--assume-verified"},
       "Exec /opt/x -> Allow (enforced=false, reason=AllowRule, rule=signed)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = agent(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The cases share one log and each leaves one record, so recs[i] belongs to cases[i]. A case
  // inserted in the middle shifts the indices below.
  const auto recs = records();
  ASSERT_EQ(recs.size(), std::size(cases));
  EXPECT_THAT(recs[0].event, HasSubstr(R"("sha256_hex":")" + hex + "\""));
  // The printed line for this same case says enforced=true. The two are expected to differ.
  EXPECT_THAT(recs[0].event, HasSubstr(R"("enforced":false)"));
  EXPECT_THAT(recs[1].event, Not(HasSubstr("sha256_hex")));
  // The claimed publisher is recorded even though, unverified, it did not earn the allow.
  EXPECT_THAT(recs[4].event, HasSubstr(R"("publisher":"Trusted Co")"));
}

TEST_F(EvalRunProcess, EvalFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {"no policy",
       {"eval", "--surface", "exec", "--path", "/x"},
       1,
       "Error: no active policy provisioned\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_output(agent(c.args), c.status, "", c.err);
  }
  // The case above needs an inbox without a policy, so this must come after it. Observe mode is
  // why the verdicts at the end say enforced=false.
  drop_policy(core::Mode::kObserve, {});
  struct Case2 {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  } failing[] = {
      {"63 digits",
       {"eval", "--surface", "exec", "--path", "/x", "--hash", std::string(63, 'a')},
       "Error: hash must be hex\n\nCaused by:\n    odd number of digits\n"},
      {"62 digits",
       {"eval", "--surface", "exec", "--path", "/x", "--hash", std::string(62, 'a')},
       "Error: hash must be 32 bytes (64 hex chars)\n"},
      {"both",
       {"eval", "--surface", "both", "--path", "/x"},
       "Error: unknown surface 'both' (expected exec|write)\n"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = agent(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Must stay ahead of the loop below, whose evals succeed.
  struct stat st {};
  EXPECT_NE(::stat((data_ + "/events.log").c_str(), &st), 0) << "nothing judged, nothing logged";

  // Files that are not regular are judged without identification and never hang the agent.
  for (const std::string path : {"/dev/zero", "/dev/null", "/tmp"}) {
    // Reading /dev/zero to its end would never finish. The expected output has no identity line.
    const ProcessResult r = agent({"eval", "--surface", "exec", "--path", path});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Exec " + path + " -> Deny (enforced=false, reason=DefaultDeny, rule=-)\n");
  }
}

TEST_F(EvalRunProcess, KilledRunThenRunAgainContinuesTheChain) {
  drop_policy(core::Mode::kAudit, {});
  std::string spool;
  constexpr int kRequests = 4000;
  for (int i = 0; i < kRequests; ++i) {
    spool += R"({"surface":"exec","path":"/opt/app/)" + std::to_string(i) + "\"}\n";
  }
  write_file(inbox_ + "/requests.jsonl", spool);

  // Forked by hand because agent() hands back a finished process, and this test needs the pid of a
  // running one.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::freopen("/dev/null", "w", stdout);
    ::execl(kEnforcerBinary.c_str(), "tervak-enforcer", "run", "--data", data_.c_str(), "--inbox",
            inbox_.c_str(), nullptr);
    ::_exit(127);
  }
  // Kill it once it has appended some of the spool.
  struct stat st {};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits while the log is missing or short. 20000 bytes cannot hold 4000 records, as that would
  // leave 5 bytes for each. At the deadline the kill is sent anyway.
  while ((::stat((data_ + "/events.log").c_str(), &st) != 0 || st.st_size < 20000) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first ensures it can write nothing more while the log is counted.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const size_t before = records(/*torn_tail_ok=*/true).size();
  EXPECT_GT(before, 0u) << "killed in the middle, not before it began";

  const ProcessResult again = agent({"run"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("processed 4000 requests"));

  // Read strictly this time: a line torn by the kill must be gone after the second run. If 120
  // records survived, 4120 are expected.
  const auto recs = records();
  ASSERT_EQ(recs.size(), before + kRequests) << "the spool is judged again in full";
  eventlog::Hash prev{};
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].seq, i);
    ASSERT_EQ(recs[i].prev, eventlog::to_hex(prev)) << i;
    // Recomputes each hash from the previous one, the position and the event, so a second run that
    // began a new chain, or a lost or reordered record, fails at the first record affected.
    prev = eventlog::chain(prev, i, recs[i].event);
    ASSERT_EQ(recs[i].hash, eventlog::to_hex(prev)) << i;
  }
}

}  // namespace
}  // namespace tervak::testing
