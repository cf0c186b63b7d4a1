#include "ctl/learn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"
#include "ctl/spool_reader.h"
#include "records/serialize.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'B');  // upper case is read too

records::CandidateObservation cand(std::string path, std::optional<std::string> hash, int64_t first,
                                   int64_t last, uint64_t count, core::Decision would_be,
                                   core::Surface surface = core::Surface::kExec) {
  return records::CandidateObservation{records::SubjectRef{std::move(path), std::move(hash), {}},
                                       surface,
                                       first,
                                       last,
                                       count,
                                       would_be};
}

records::ReportBatch batch(std::vector<records::CandidateObservation> cands, int64_t sent_at) {
  records::ReportBatch b;
  b.host_id = "host-1";
  b.sent_at = sent_at;
  b.active_policy_version = 3;
  b.candidates = std::move(cands);
  return b;
}

TEST(Learn, MergesSightingsAcrossBatches) {
  using core::Decision;
  const std::vector<SpoolBatch> batches = {
      {"a", batch({cand("/usr/bin/tool", kHashA, 100, 200, 2, Decision::kDeny),
                   cand("/opt/x", kHashB, 50, 60, 1, Decision::kAllow)},
                  200)},
      {"b", batch({cand("/usr/bin/tool", kHashA, 90, 300, UINT64_MAX, Decision::kAllow,
                        core::Surface::kWrite),
                   cand("/opt/old", kHashA, 10, 20, 1, Decision::kDeny)},
                  300)},
  };
  const std::vector<Learnt> all = merge_candidates(batches, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].subject.path, "/opt/old");
  EXPECT_EQ(all[1].subject.path, "/opt/x");
  const Learnt& tool = all[2];
  EXPECT_EQ(tool.count, UINT64_MAX);  // saturates
  EXPECT_EQ(tool.first_seen, 90);
  EXPECT_EQ(tool.last_seen, 300);
  EXPECT_EQ(tool.would_be, Decision::kAllow);  // the latest sighting's verdict
  EXPECT_EQ(tool.surface, core::Surface::kBoth);

  // --since keeps candidates last seen at or after it.
  const std::vector<Learnt> recent = merge_candidates(batches, 60);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].subject.path, "/opt/x");
}

TEST(Learn, DraftAllowsEachHashOnceUnderUniqueIds) {
  using core::Decision;
  std::vector<Learnt> learnt = {
      {{"/a/tool", kHashA, {}}, core::Surface::kExec, 1, 2, 1, Decision::kDeny, {}},
      {{"/b/tool", kHashB, {}}, core::Surface::kExec, 1, 2, 1, Decision::kDeny, {}},
      {{"/c/tool", kHashA, {}}, core::Surface::kWrite, 1, 2, 1, Decision::kDeny, {}},
      {{"/d/we ird\xc3\xa9.sh", std::string(64, 'c'), {}},
       core::Surface::kExec,
       1,
       2,
       1,
       Decision::kAllow,
       {}},
      {{"/e/nohash", std::nullopt, {}}, core::Surface::kExec, 1, 2, 1, Decision::kDeny, {}},
      {{"/f/badhash", "xyz", {}}, core::Surface::kExec, 1, 2, 1, Decision::kDeny, {}},
  };
  auto d = draft_policy(learnt, "learned", 4, 1700000000);
  ASSERT_TRUE(d) << d.error().one_line();
  const auto& rules = d->policy.rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "tool");
  EXPECT_EQ(rules[0].surface, core::Surface::kBoth);  // the same hash seen on both surfaces
  EXPECT_EQ(rules[1].id, "tool-2");
  EXPECT_EQ(rules[2].id, "we-ird--.sh");
  for (const core::Rule& r : rules) EXPECT_EQ(r.action, core::Decision::kAllow);
  EXPECT_EQ(d->learnt[2].rule_id, "tool");  // shares the first rule
  EXPECT_EQ(d->learnt[4].rule_id, std::nullopt);
  EXPECT_EQ(d->learnt[5].rule_id, std::nullopt);
  EXPECT_EQ(d->policy.mode, core::Mode::kAudit);
  EXPECT_EQ(d->policy.default_decision, core::Decision::kDeny);

  // The draft is what sign-policy signs without complaint.
  auto back = parse_policy_json(policy_to_json(d->policy), 0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(sign_policy(SecretKey::generate(), {}, *back));

  EXPECT_EQ(rule_id_from_path("/x/.."), "file");
  EXPECT_EQ(rule_id_from_path(""), "file");
  EXPECT_EQ(rule_id_from_path(std::string(100, 'z')).size(), 64u);

  learnt.erase(learnt.begin(), learnt.begin() + 4);
  EXPECT_THAT(draft_policy(learnt, "x", 1, 0).error().message(),
              HasSubstr("no learn candidate has a usable SHA-256"));
}

class LearnSpool : public ::testing::Test {
 protected:
  LearnSpool() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directory(spool_);
  }
  void put(const std::string& name, const std::string& text) {
    write_file(spool_ + "/" + name, text);
  }

  TempDir dir_;
  std::string spool_ = dir_ / "spool";
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  Env env_;
};

TEST_F(LearnSpool, SkipsEveryBadBatchByNameAndLearnsTheRest) {
  const std::string good = records::to_pretty_json(
      batch({cand("/usr/bin/tool", kHashA, 100, 200, 2, core::Decision::kDeny)}, 200));
  put("report-h-200-1-0.json", good);
  put("report-h-201-1-1.json", good.substr(0, good.size() / 2));  // truncated
  put("report-h-202-1-2.json", "{\"proto\": 1}");                 // malformed
  put("report-h-203-1-3.json", "{\"host_id\": \"\xff\"}");        // not UTF-8
  put("report-h-204-1-4.json", good + std::string(2048, ' '));    // huge (cap below)
  put(".report-h-205-1-5.json.tmp", "half");                      // connector temp
  put("notes.txt", "ignored");
  ASSERT_EQ(::mkfifo((spool_ + "/report-h-206-1-6.json").c_str(), 0600), 0);  // never blocks
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (spool_ + "/report-h-207-1-7.json").c_str()),
            0);
  std::filesystem::create_directory(spool_ + "/report-h-208-1-8.json");

  auto batches = read_spool(env_.fs, spool_, err_, good.size() + 16);
  ASSERT_TRUE(batches) << batches.error().one_line();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].path, spool_ + "/report-h-200-1-0.json");
  const std::string warnings = err_.str();
  for (const char* n : {"201", "202", "203", "204", "206", "207", "208"}) {
    SCOPED_TRACE(n);
    EXPECT_THAT(warnings, HasSubstr(fmt::format("warning: skipping {}/report-h-{}-1-", spool_, n)));
  }
  EXPECT_THAT(warnings, HasSubstr("not UTF-8"));
  EXPECT_THAT(warnings, HasSubstr("batch cap"));
  EXPECT_THAT(warnings, HasSubstr("not a regular file"));
  EXPECT_THAT(warnings, Not(HasSubstr(".tmp")));
  EXPECT_THAT(warnings, Not(HasSubstr("notes.txt")));
}

TEST_F(LearnSpool, WritesTheDraftAndSummaryAndLeavesTheSpoolAlone) {
  put("report-h-200-1-0.json",
      records::to_pretty_json(batch(
          {cand("/usr/bin/tool", kHashA, 1700000000, 1700000050, 2, core::Decision::kDeny)}, 200)));
  const auto before = read_file(spool_ + "/report-h-200-1-0.json");
  Learn cmd{spool_, std::nullopt, dir_ / "policy.json", "corp", 9, std::nullopt};
  ASSERT_TRUE(cmd_learn(cmd, env_));
  EXPECT_EQ(read_file(spool_ + "/report-h-200-1-0.json"), before);
  auto doc = parse_policy_json(read_file(dir_ / "policy.json"), 0);
  ASSERT_TRUE(doc) << doc.error().one_line();
  EXPECT_EQ(doc->policy_id, "corp");
  EXPECT_EQ(doc->version, 9u);
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->rules[0].id, "tool");
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("learnt 1 subject(s) from 1 report batch(es)"));
  EXPECT_THAT(out, HasSubstr("/usr/bin/tool\n  sha256    : " + kHashA + "\n"));
  EXPECT_THAT(out, HasSubstr("  seen      : 2 time(s), first 2023-11-14 22:13:20 UTC (1700000000), "
                             "last 2023-11-14 22:14:10 UTC (1700000050)\n"));
  EXPECT_THAT(out, HasSubstr("  verdict   : would be deny"));
  EXPECT_THAT(out, HasSubstr("  rule      : tool\n"));

  // --summary moves the summary into a file.
  cmd.summary = dir_ / "summary.txt";
  out_.str("");
  ASSERT_TRUE(cmd_learn(cmd, env_));
  EXPECT_THAT(read_file(dir_ / "summary.txt"), HasSubstr("  rule      : tool\n"));

  // Nothing left to learn after --since: an error, and nothing written.
  cmd.out = dir_ / "later.json";
  cmd.since = 1700000051;
  auto r = cmd_learn(cmd, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("no learn candidates in " + spool_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "later.json"));
}

TEST_F(LearnSpool, RefusesASpoolThatIsNotADirectoryOfItsOwn) {
  struct Case {
    const char* name;
    std::string spool;
    const char* message;
  } cases[] = {
      {"missing", dir_ / "nope", "does not exist"},
      {"symbolic link", dir_ / "link", "is a symbolic link; refusing to read through it"},
      {"a file", dir_ / "file", "is not a directory"},
  };
  ASSERT_EQ(::symlink(spool_.c_str(), (dir_ / "link").c_str()), 0);
  write_file(dir_ / "file", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cmd_learn(Learn{c.spool, std::nullopt, dir_ / "out.json", "x", 1, std::nullopt}, env_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.json"));
  }
}

}  // namespace
}  // namespace tervak::ctl
