// The fleet commands over a collector's copies: what a copy may be and still be trusted (one
// case per kind of delivery and of damage), then verify, summary and learn across hosts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "ctl/commands.h"
#include "ctl/fleet_copy.h"
#include "eventlog/event_log.h"
#include "judge/event.h"
#include "records/serialize.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// The parentheses matter: they ask for 64 copies of the character, where braces would make a
// string of two characters. 64 hex digits is the length of a SHA-256.
const std::string kToolHash(64, 'a');
const std::string kScriptHash(64, 'b');

// Keeps the fields of a record consistent: the reason follows the decision, and the mode is
// enforce when enforced is true and observe otherwise. A token marks the image as unidentified;
// without one the record has no image at all.
records::EnforcementEvent verdict(int64_t ts, std::string path, core::Decision d, bool enforced,
                                  std::optional<std::string> sha = std::nullopt,
                                  const char* token = nullptr) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.subject.sha256_hex = std::move(sha);
  e.decision = d;
  e.enforced = enforced;
  e.reason = d == core::Decision::kDeny ? core::Reason::kDefaultDeny : core::Reason::kDefaultAllow;
  e.mode = enforced ? core::Mode::kEnforce : core::Mode::kObserve;
  if (token) {
    // image is optional, so it needs a value before a field in it can be set.
    e.image.emplace();
    e.image->unidentified = token;
  }
  return e;
}

// The record lines a real writer makes of `events`, each with its line feed.
std::vector<std::string> chain_of(const std::string& dir,
                                  const std::vector<records::EnforcementEvent>& events) {
  std::filesystem::create_directories(dir);
  auto log = eventlog::open_log(dir, {}, 0);
  EXPECT_TRUE(log);
  // The writer numbers the records from 0 and links them, so tests can cut and reorder the lines
  // without working out a hash by hand.
  for (const auto& e : events) EXPECT_TRUE(log->append(records::to_compact_json(e)));
  std::vector<std::string> lines;
  // log is still open here, so this relies on append having passed the line to the file by the
  // time it returns.
  std::istringstream in(testing::read_file(dir + "/events.log"));
  // getline drops the line feed; it is put back so that joined lines are byte for byte what the
  // log holds.
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  return lines;
}

// Record n has time t0 + n and path /usr/bin/x followed by n, so a chain begun at 1700000000 ends
// at 1700000009.
std::vector<records::EnforcementEvent> ten_verdicts(int64_t t0) {
  std::vector<records::EnforcementEvent> out;
  for (int i = 0; i < 10; ++i) {
    out.push_back(verdict(t0 + i, "/usr/bin/x" + std::to_string(i), core::Decision::kAllow, false));
  }
  return out;
}

// Holds two chains of ten records each and reads copies pieced together from their lines. The
// chains differ in their times, so a line of other_ does not fit between the lines of chain_ even
// where its number does.
class FleetCopy : public ::testing::Test {
 protected:
  // The lines at the given indexes of the chain, in that order.
  std::string lines(std::initializer_list<size_t> at) const {
    std::string out;
    for (size_t i : at) out += chain_[i];
    return out;
  }
  // Overwrites the copy named h, so each case starts from its own content alone. The read goes
  // through a descriptor of the copies directory, which the tests create beforehand; the path
  // passed beside it is the one that messages show.
  HostCopy read(const std::string& content) {
    write_file(dir_ / "copies/h", content);
    platform::UniqueFd fd(platform::real_fs(),
                          ::open((dir_ / "copies").c_str(), O_RDONLY | O_DIRECTORY));
    return read_host_copy(platform::real_fs(), {fd.get(), dir_ / "copies"}, "h");
  }

  TempDir dir_;
  // Has to come after dir_, because building the chain writes a log under that directory.
  std::vector<std::string> chain_ = chain_of(dir_ / "host", ten_verdicts(1700000000));
  std::vector<std::string> other_ = chain_of(dir_ / "other", ten_verdicts(1700000100));
  std::string path_ = dir_ / "copies/h";
};

// Turns the b of /usr/bin/x into X. The length and the JSON stay intact, so what gives the change
// away is that the content no longer fits its hash.
std::string altered(std::string line) {
  line[line.find("/usr/bin/x") + 5] = 'X';
  return line;
}

TEST_F(FleetCopy, DeliveryAsItHappensVerifiesAndDamageIsRefused) {
  std::filesystem::create_directories(dir_ / "copies");
  struct Case {
    const char* name;
    std::string content;
    std::string refused;  // empty: trusted
    uint64_t records = 0, duplicates = 0, refilled = 0, first = 0;
    std::vector<SeqGap> gaps = {};
    // True when the copy ends inside a line. The whole records before it still count and the copy
    // stays trusted.
    bool torn = false;
  } cases[] = {
      {"whole chain", lines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "", 10},
      {"from mid-chain", lines({3, 4, 5, 6, 7, 8, 9}), "", 7, 0, 0, 3},
      {"resent lines", lines({0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 9}), "", 10, 3},
      {"lost lines", lines({0, 1, 2, 3, 6, 7, 8, 9}), "", 8, 0, 0, 0, {{4, 5}}},
      {"lost then refilled", lines({0, 1, 2, 3, 6, 7, 8, 9, 4, 5}), "", 10, 0, 2},
      {"still being written",
       lines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) + "{\"seq\":10,",
       "",
       10,
       0,
       0,
       0,
       {},
       true},
      {"altered event", lines({0, 1, 2}) + altered(chain_[3]) + lines({4}),
       "hash mismatch at seq 3 in " + path_ + " (record altered)"},
      {"differing line for a seq received", lines({0, 1, 2, 3}) + altered(chain_[2]),
       path_ + " line 5: seq 2 differs from the line already received for it (tampered)"},
      {"a line of another chain after a gap", lines({0, 1, 2, 3}) + other_[5] + lines({6}),
       "broken prev-link at seq 6 in " + path_},
      {"a refill from another chain", lines({0, 1, 2, 3, 5, 6}) + other_[4],
       "broken prev-link at seq 4 in " + path_},
      {"renumbered to reorder",
       lines({0, 1, 2}) +
           [&] {
             // Offset 7 is the digit after the opening {"seq": of a line, so record 4 now claims
             // to be 3. It still links to the real record 3 while following record 2, and that
             // broken link is what gets reported.
             std::string l = chain_[4];
             l.replace(7, 1, "3");
             return l;
           }(),
       "broken prev-link at seq 3 in " + path_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostCopy copy = read(c.content);
    if (!c.refused.empty()) {
      // value_or makes a copy that was wrongly accepted show up as a plain mismatch instead of
      // reading an empty optional.
      EXPECT_EQ(copy.refused.value_or("trusted"), c.refused);
      continue;
    }
    ASSERT_FALSE(copy.refused) << *copy.refused;
    EXPECT_EQ(copy.records, c.records);
    EXPECT_EQ(copy.duplicates, c.duplicates);
    EXPECT_EQ(copy.refilled, c.refilled);
    EXPECT_EQ(copy.first_seq, c.first);
    // All the trusted cases contain record 9, so the last number and time are the same for each,
    // even where 4 and 5 were delivered after it.
    EXPECT_EQ(copy.last_seq, 9u);
    EXPECT_EQ(copy.gaps, c.gaps);
    EXPECT_EQ(copy.last_time, 1700000009);
    EXPECT_EQ(copy.torn, c.torn);
  }
}

TEST_F(FleetCopy, ACopyIsReadOnlyAsARegularFileNeverThroughALink) {
  std::filesystem::create_directories(dir_ / "copies");
  write_file(dir_ / "elsewhere", lines({0, 1}));
  // The target holds two good records, so the refusal is due to the link and not to the content
  // behind it.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), path_.c_str()), 0);
  platform::UniqueFd fd(platform::real_fs(), ::open((dir_ / "copies").c_str(), O_RDONLY));
  const HostCopy copy = read_host_copy(platform::real_fs(), {fd.get(), dir_ / "copies"}, "h");
  EXPECT_EQ(copy.refused.value_or(""), path_ + " is a symbolic link; refusing to read through it");
}

// Three hosts: web-1 enforcing, web-2 observing, web-3 tampered; each ran the same tool, two
// ran a script from /tmp.
class FleetCommands : public ::testing::Test {
 protected:
  FleetCommands() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directories(copies_);
    using D = core::Decision;
    const std::string tool = "/usr/local/bin/tool";
    // The third record is an allow carrying the queue timeout token, which the summary counts as a
    // fail-open.
    write_host("web-1", {verdict(1700000000, tool, D::kDeny, true, kToolHash),
                         verdict(1700000001, "/tmp/x.sh", D::kDeny, true, kScriptHash),
                         verdict(1700000002, "/usr/bin/ls", D::kAllow, false, std::nullopt,
                                 judge::kTokenQueueTimeout)});
    write_host("web-2", {verdict(1700000000, tool, D::kDeny, false, kToolHash),
                         verdict(1700000050, "/tmp/x.sh", D::kDeny, false, kScriptHash)});
    write_host("web-3", {verdict(1700000000, tool, D::kDeny, true, kToolHash)});
    std::string tampered = testing::read_file(copies_ + "/web-3");
    // The replacement has the same length and leaves valid JSON, so the record still parses and
    // its hash is what fails.
    tampered.replace(tampered.find("tool"), 4, "TOOL");
    write_file(copies_ + "/web-3", tampered);
  }
  // The log is made in a directory of its own and just its lines are copied over, so the copies
  // directory holds one file per host and nothing else.
  void write_host(const std::string& name, const std::vector<records::EnforcementEvent>& events) {
    std::string content;
    for (const std::string& l : chain_of(dir_ / ("logs/" + name), events)) content += l;
    write_file(copies_ + "/" + name, content);
  }
  // Fills in the directory for the caller and clears the previous output, so a test states only
  // the options it is about.
  Result<void> run(Fleet cmd) {
    out_.str("");
    cmd.dir = copies_;
    return cmd_fleet(cmd, env_);
  }

  TempDir dir_;
  std::string copies_ = dir_ / "copies";
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  // Initialized from clock_, out_ and err_, so it has to stay below them.
  Env env_;
};

TEST_F(FleetCommands, VerifyReportsEveryHostAndFailsWhenOneNeedsAttention) {
  // The limit 1700000010 lies between the last record of web-1 (1700000002) and that of web-2
  // (1700000050), so web-1 alone is silent. It still counts as intact, which is why 2 intact, 1
  // silent and 1 refused add up to more than 3 hosts.
  auto r = run({.action = Fleet::Action::kVerify, .silent_before = 1700000010});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "fleet verify " + copies_ + ": 0 with gaps, 1 silent, 1 refused of 3 host(s)");
  // Compared as a whole: the command fails, yet the report must cover every host and end with the
  // totals.
  EXPECT_EQ(out_.str(),
            "host \"web-1\": intact, chain #0..#2 (3 record(s)), last record 2023-11-14 22:13:22 "
            "UTC (1700000002)\n"
            "  SILENT       : no record since 2023-11-14 22:13:30 UTC (1700000010)\n"
            "host \"web-2\": intact, chain #0..#1 (2 record(s)), last record 2023-11-14 22:14:10 "
            "UTC (1700000050)\n"
            "host \"web-3\": REFUSED: hash mismatch at seq 0 in " +
                copies_ + "/web-3 (record altered)\n" + "fleet verify " + copies_ +
                ": 3 host(s): 2 intact, 0 with gaps, 1 silent, 1 refused\n");

  // No time limit is given, so no host is silent; the refused copy is enough to make the command
  // fail.
  ASSERT_FALSE(run({.action = Fleet::Action::kVerify, .json = true}));
  EXPECT_THAT(out_.str(), HasSubstr(R"({"host":"web-2","state":"intact","records":2,)"
                                    R"("first_seq":0,"last_seq":1,"duplicates":0,"refilled":0,)"
                                    R"("gaps":[],"last_ts":1700000050,"silent":false,)"
                                    R"("torn":false,"error":null})"));
  EXPECT_THAT(out_.str(), HasSubstr(R"("intact":2,"with_gaps":0,"silent":0,"refused":1})"));
}

TEST_F(FleetCommands, SummaryCountsEnforcedDenialsApartAndLeavesARefusedCopyOut) {
  // Unlike verify, summary succeeds in spite of the refused copy and states that it was not
  // counted.
  ASSERT_TRUE(run({.action = Fleet::Action::kSummary}));
  // The 5 verdicts are three from web-1 and two from web-2. Both programs were denied on both
  // hosts but blocked on web-1 alone, hence 2 denials with 1 enforced; with equal counts,
  // /tmp/x.sh comes before /usr/local/bin/tool.
  EXPECT_EQ(out_.str(),
            "fleet summary: 5 verdict(s) from 2 host(s); 1 copy(ies) refused, not counted\n"
            "  refused \"web-3\": hash mismatch at seq 0 in " +
                copies_ +
                "/web-3 (record altered)\n"
                "  allow   : default_allow 1\n"
                "  deny    : enforced default_deny 2; not enforced (would deny) default_deny 2\n"
                "\n"
                "top denied programs (most hosts, at most 10):\n"
                "  2 host(s)  2 denial(s), 1 enforced  \"/tmp/x.sh\"\n"
                "  2 host(s)  2 denial(s), 1 enforced  \"/usr/local/bin/tool\"\n"
                "\n"
                "fail-opens: 1 (queue_timeout 1)\n"
                "  \"web-1\": 1 (queue_timeout 1)\n");
  // The two programs tie, so a limit of 1 also pins down which of them is put first.
  ASSERT_TRUE(run({.action = Fleet::Action::kSummary, .json = true, .top = 1}));
  EXPECT_THAT(out_.str(), HasSubstr(R"("deny":{"enforced":{"default_deny":2},)"
                                    R"("not_enforced":{"default_deny":2}},"top":1,)"
                                    R"("top_denied":[{"path":"/tmp/x.sh","hosts":2,"denied":2,)"
                                    R"("enforced":1}],)"));
}

TEST_F(FleetCommands, LearnDraftsWhatEnoughHostsRanAndLeavesTheRestForADecision) {
  const std::string out = dir_ / "draft.json";
  // web-3 does not count because its copy is refused. That leaves web-1 and web-2, just enough for
  // a minimum of 2.
  ASSERT_TRUE(run({.action = Fleet::Action::kLearn, .min_hosts = 2, .out = out}));
  const std::string draft = testing::read_file(out);
  EXPECT_THAT(draft, HasSubstr(R"("hash": ")" + kToolHash));
  // The script was seen on as many hosts as the tool, but its place under /tmp keeps it out
  // however often it was seen.
  EXPECT_THAT(draft, ::testing::Not(HasSubstr(kScriptHash)));
  EXPECT_THAT(out_.str(), HasSubstr("  sha256 " + kScriptHash +
                                    ": seen only in places any account may write (/tmp)\n"));
  EXPECT_THAT(out_.str(), HasSubstr("refused \"web-3\""));

  // Seen on fewer hosts than asked: nothing to draft, nothing written.
  std::filesystem::remove(out);
  // Three copies were delivered but one is refused, so 3 is out of reach. The first draft is
  // removed beforehand, so the existence check below speaks of this run.
  auto r = run({.action = Fleet::Action::kLearn, .min_hosts = 3, .out = out});
  ASSERT_FALSE(r);
  EXPECT_THAT(out_.str(), HasSubstr("seen on 2 host(s), fewer than 3"));
  EXPECT_FALSE(std::filesystem::exists(out));

  // A rule of the policy named that denies the tool leaves it for a decision.
  write_file(dir_ / "policy.json",
             R"({"schema":1,"policy_id":"corp","version":4,"mode":"enforce",)"
             R"("default_decision":"deny","rules":[{"id":"no-tool","action":"deny",)"
             R"("surface":"exec","match":{"path":"/usr/local/bin/tool"}}]})");
  // The minimum is back at 2, so the number of hosts no longer holds the tool back and the deny
  // rule does. The script is left out as before, so nothing remains to draft and the command
  // fails.
  r = run({.action = Fleet::Action::kLearn,
           .policy = dir_ / "policy.json",
           .min_hosts = 2,
           .out = out});
  ASSERT_FALSE(r);
  EXPECT_THAT(out_.str(), HasSubstr("the policy in force denies it by rule \"no-tool\""));
}

}  // namespace
}  // namespace tervak::ctl
