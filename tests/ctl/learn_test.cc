/*
 * Checks how a policy draft is made from what hosts have recorded, from merging sightings to the
 * file written out. The first tests call merge_candidates and draft_policy on values in memory.
 * The fixture then puts report batches into a spool, or records into an event log, and runs
 * learn_under on them with a directory tree standing in for the root of the file system. The tree
 * matters as much as the records: a program whose content there no longer has the recorded hash is
 * left for a decision. Results are read back from the draft, the summary and the warnings.
 */
#include "ctl/learn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/crypto.h"
#include "ctl/commands.h"
#include "ctl/draft.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"
#include "ctl/spool_reader.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/package_db.h"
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

// first and last are times in Unix seconds and count is the number of sightings between them.
// would_be is the decision the host noted for the subject.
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

// The host and the policy version are the same in every batch built here; the candidates and the
// sending time are what vary.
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
  // /usr/bin/tool is in both batches. Merged, it is first seen at the smaller of 100 and 90 and
  // last seen at the larger of 200 and 300, and its exec and write surfaces join into both. Its
  // counts, 2 and UINT64_MAX, would wrap round to 1 if simply added.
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
  // Four candidates make three subjects, in path order. /opt/old and /usr/bin/tool share a hash
  // but stay apart, since their paths differ.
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
  // The limit includes its own second: /opt/x, last seen at 60, stays, while /opt/old, last seen
  // at 20, goes.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].subject.path, "/opt/x");
}

// Takes small numbers as well as letters: digest_from(9) is a digest whose bytes all have the
// value 9.
core::Sha256 digest_from(char c) {
  core::Sha256 d;
  d.fill(static_cast<uint8_t>(c));
  return d;
}

TEST(Learn, DraftKeepsThePolicyInForceAndAddsEachHashOnceUnderUniqueIds) {
  core::PolicyDoc in_force;
  in_force.policy_id = "corp";
  in_force.version = 7;
  in_force.not_after = 1800000000;
  in_force.mode = core::Mode::kEnforce;
  in_force.default_decision = core::Decision::kAllow;
  // The first rule is a path rule whose id happens to look like one made from a file name, so it
  // collides with the new rules by id alone. The second allows digest 9 on both surfaces, so that
  // hash needs no new rule.
  in_force.rules = {
      core::Rule{"tool-0001.sh", core::Decision::kDeny, core::MatchPath{"/opt/x"},
                 core::Surface::kExec, 5},
      core::Rule{"known", core::Decision::kAllow, core::MatchHash{digest_from(9)},
                 core::Surface::kBoth, 0},
  };
  // Six requests lead to four new rules: the fourth repeats digest 1, and the fifth is covered by
  // the rule known. rule_ids still has one entry per request, so those two name the rule that
  // covers them. In the last name the space becomes one dash and the two bytes of the accented
  // letter become two, giving we-ird--.sh.
  const std::vector<NewAllow> allows = {
      {digest_from(1), "/opt/a/tool-0001.sh", core::Surface::kExec},
      {digest_from(2), "/opt/b/tool-0001.sh", core::Surface::kExec},
      {digest_from(3), "/opt/c/tool-0001.sh", core::Surface::kExec},
      {digest_from(1), "/opt/d/tool-0001.sh", core::Surface::kWrite},  // same hash: one rule
      {digest_from(9), "/opt/e/known", core::Surface::kExec},          // already allowed
      {digest_from(4), "/opt/f/we ird\xc3\xa9.sh", core::Surface::kExec},
  };
  // With id and version left empty, the draft takes over the id and raises the version from 7 to
  // 8. The third value becomes the time of issue.
  auto d = draft_policy(in_force, allows, DraftIdentity{{}, {}, 1700000000});
  ASSERT_TRUE(d) << d.error().one_line();
  const core::PolicyDoc& p = d->policy;
  EXPECT_EQ(p.policy_id, "corp");
  EXPECT_EQ(p.version, 8u);
  EXPECT_EQ(p.issued_at, 1700000000);
  EXPECT_EQ(p.not_after, 1800000000);
  EXPECT_EQ(p.mode, core::Mode::kEnforce);
  EXPECT_EQ(p.default_decision, core::Decision::kAllow);
  // The two rules in force come first and unchanged, followed by the four new ones.
  ASSERT_EQ(p.rules.size(), 6u);
  EXPECT_EQ(p.rules[0], in_force.rules[0]);
  EXPECT_EQ(p.rules[1], in_force.rules[1]);
  // The in-force rule "tool-0001.sh" takes the name first; repeats count on from 2.
  EXPECT_EQ(d->rule_ids,
            (std::vector<std::string>{"tool-0001.sh-2", "tool-0001.sh-3", "tool-0001.sh-4",
                                      "tool-0001.sh-2", "known", "we-ird--.sh"}));
  EXPECT_EQ(p.rules[2].id, "tool-0001.sh-2");
  // Digest 1 was asked for on exec and later on write, so its single rule has to cover both
  // surfaces.
  EXPECT_EQ(p.rules[2].surface, core::Surface::kBoth);
  EXPECT_EQ(p.rules[2].match, core::Match(core::MatchHash{digest_from(1)}));
  EXPECT_EQ(d->kept, 2u);
  EXPECT_EQ(d->added, 4u);
  // Starts at 2 to pass over the rules in force, the first of which is a deny.
  for (size_t i = 2; i < p.rules.size(); ++i) EXPECT_EQ(p.rules[i].action, core::Decision::kAllow);

  // The draft is what sign-policy signs without complaint.
  auto back = parse_policy_json(policy_to_json(p), 0);
  ASSERT_TRUE(back);
  // A newly generated key will do, since the check is that signing succeeds and not what it
  // produces.
  EXPECT_TRUE(sign_policy(SecretKey::generate(), {}, *back));

  // Given an id and a version, they win.
  auto named = draft_policy(in_force, allows, DraftIdentity{"other", 42, 0});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->policy.policy_id, "other");
  EXPECT_EQ(named->policy.version, 42u);

  // Without a policy in force: a fresh draft, audit and default deny.
  auto fresh = draft_policy(std::nullopt, allows, DraftIdentity{});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->policy.policy_id, "learned");
  EXPECT_EQ(fresh->policy.version, 1u);
  EXPECT_EQ(fresh->policy.mode, core::Mode::kAudit);
  EXPECT_EQ(fresh->policy.default_decision, core::Decision::kDeny);
  // No rule in force holds the plain name here, so the first request gets it and the numbering
  // starts one step later than in the draft above.
  EXPECT_EQ(fresh->rule_ids[0], "tool-0001.sh");
  EXPECT_EQ(fresh->rule_ids[1], "tool-0001.sh-2");

  // Adding one would wrap round to 0, which would rank below the version in force, so drafting
  // fails until a version is given.
  in_force.version = UINT64_MAX;
  EXPECT_THAT(draft_policy(in_force, allows, DraftIdentity{}).error().message(),
              HasSubstr("highest version; give --version"));

  // A path whose last part gives no usable name falls back to file, and long names are cut to 64
  // characters.
  EXPECT_EQ(rule_id_from_path("/x/.."), "file");
  EXPECT_EQ(rule_id_from_path(""), "file");
  EXPECT_EQ(rule_id_from_path(std::string(100, 'z')).size(), 64u);
}

// Gives each test a spool, a small file tree and an environment with captured output. Records name
// programs by paths such as /opt/app/tool, while the files examined for them lie under root_.
class LearnSpool : public ::testing::Test {
 protected:
  LearnSpool() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directory(spool_);
    std::filesystem::create_directories(root_ + "/opt/app");
    // The empty string stands for root_ itself. The modes are set explicitly because those given
    // at creation depend on the umask of whoever runs the tests.
    for (const char* d : {"", "/opt", "/opt/app"}) ::chmod((root_ + d).c_str(), 0755);
    // The content is the same text that tool_hash_ is computed from; change both together, or the
    // file counts as modified since it was recorded.
    write_file(root_ + "/opt/app/tool", "#!/bin/sh\n", 0755);
  }
  // Uses the name as given, so a test can also place files that the reader has to pass over or
  // whose names hold control characters.
  void put(const std::string& name, const std::string& text) {
    write_file(spool_ + "/" + name, text);
  }

  TempDir dir_;
  std::string spool_ = dir_ / "spool";
  // The files seen, under a tree standing for "/" whose owner counts as root.
  std::string root_ = dir_ / "root";
  // Built from root_, so it has to stay below it.
  FsView view_{platform::real_fs(), root_, ::geteuid()};
  std::string tool_hash_ = core::hex_encode(core::sha256(std::string_view("#!/bin/sh\n")));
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
  // White space after a JSON value is allowed, so this batch is bad for its size alone.
  put("report-h-204-1-4.json", good + std::string(2048, ' '));    // huge (cap below)
  put(".report-h-205-1-5.json.tmp", "half");                      // connector temp
  put("notes.txt", "ignored");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that opened it like a plain file would hang the test.
  ASSERT_EQ(::mkfifo((spool_ + "/report-h-206-1-6.json").c_str(), 0600), 0);  // never blocks
  // The link has a fitting name but a target that does not exist.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (spool_ + "/report-h-207-1-7.json").c_str()),
            0);
  std::filesystem::create_directory(spool_ + "/report-h-208-1-8.json");

  // The cap leaves the good batch 16 bytes of room, while the one padded with 2048 spaces goes
  // well over it.
  auto batches = read_spool(env_.fs, spool_, err_, good.size() + 16);
  ASSERT_TRUE(batches) << batches.error().one_line();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].path, spool_ + "/report-h-200-1-0.json");
  const std::string warnings = err_.str();
  // 205 is absent on purpose: the temporary file is passed over without a warning, as notes.txt
  // is, and the last two checks confirm both.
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
  // The tree holds /opt/app/tool with the recorded hash, so it gets a rule. /tmp/dropped is turned
  // down for where it lives.
  put("report-h-200-1-0.json",
      records::to_pretty_json(batch(
          {cand("/opt/app/tool", tool_hash_, 1700000000, 1700000050, 2, core::Decision::kDeny),
           cand("/tmp/dropped", kHashA, 1700000000, 1700000050, 1, core::Decision::kDeny)},
          200)));
  const auto before = read_file(spool_ + "/report-h-200-1-0.json");
  Learn cmd{.spool = spool_, .out = dir_ / "policy.json", .policy_id = "corp", .version = 9};
  ASSERT_TRUE(learn_under(cmd, env_, view_));
  EXPECT_EQ(read_file(spool_ + "/report-h-200-1-0.json"), before);
  auto doc = parse_policy_json(read_file(dir_ / "policy.json"), 0);
  ASSERT_TRUE(doc) << doc.error().one_line();
  EXPECT_EQ(doc->policy_id, "corp");
  EXPECT_EQ(doc->version, 9u);
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->rules[0].id, "tool");
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("learnt 2 subject(s) from 1 report batch(es) in " + spool_));
  EXPECT_THAT(out, HasSubstr("0 rule(s) kept from no policy in force (a fresh draft), 1 hash "
                             "allow rule(s) added"));
  EXPECT_THAT(out, HasSubstr("/opt/app/tool\n  sha256    : " + tool_hash_ + "\n"));
  EXPECT_THAT(out, HasSubstr("  seen      : 2 time(s), first 2023-11-14 22:13:20 UTC (1700000000), "
                             "last 2023-11-14 22:14:10 UTC (1700000050)\n"));
  EXPECT_THAT(out, HasSubstr("  verdict   : would be deny"));
  EXPECT_THAT(out, HasSubstr("  rule      : tool\n"));
  EXPECT_THAT(out, HasSubstr("\nneeding a decision (1), not drafted:\n  \"/tmp/dropped\"  sha256 " +
                             kHashA + ": it lives in /tmp, a temporary or user-writable place\n"));

  // --summary moves the summary into a file.
  cmd.summary = dir_ / "summary.txt";
  // Cleared so that the checks further down do not find text from the first run.
  out_.str("");
  ASSERT_TRUE(learn_under(cmd, env_, view_));
  EXPECT_THAT(read_file(dir_ / "summary.txt"), HasSubstr("  rule      : tool\n"));

  // Nothing left to learn after --since: an error, and nothing written.
  cmd.out = dir_ / "later.json";
  // One second past the last sighting, so both subjects drop out. The batch itself is still read,
  // which is why the message speaks of 1 report batch.
  cmd.since = 1700000051;
  auto r = learn_under(cmd, env_, view_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("nothing seen with a hash in 1 report batch(es) in " + spool_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "later.json"));

  // Only what needs a decision: the summary, an error, nothing written.
  cmd.since = std::nullopt;
  // The tree no longer holds what the report recorded, so the tool moves from drafted to needing a
  // decision. /tmp/dropped was there already, and nothing is left to draft.
  write_file(root_ + "/opt/app/tool", "changed since", 0755);
  out_.str("");
  r = learn_under(cmd, env_, view_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("nothing new to allow without a decision"));
  // cmd.summary still names a file from the earlier run, yet when nothing is drafted the text is
  // expected on the output stream.
  EXPECT_THAT(out_.str(), HasSubstr("content no longer matches the recorded SHA-256"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "later.json"));
}

// A spool is written by whoever can write the inbox, and the names in it by whoever named the
// files: the summary, its list of what needs a decision and the warnings show every such text
// escaped, so none can read as another file's name or forge a line of the summary.
TEST_F(LearnSpool, ShowsHostileNamesEscaped) {
  // U+202E makes the text after it display from right to left, so gpj.exe would read as exe.jpg.
  // The part after the line feed copies the look of a summary line, as if a rule named tool had
  // been drafted for this path.
  const std::string hostile = "/tmp/\xe2\x80\xaegpj.exe\n  rule      : tool";
  auto sighting = cand(hostile, kHashA, 1700000000, 1700000050, 1, core::Decision::kDeny);
  // The bytes e2 81 a6 are U+2066, another character that affects the direction of text. The
  // publisher comes from the batch just as the path does, so it needs the same escaping.
  sighting.subject.publisher = "Corp\xe2\x81\xa6";
  put("report-h-200-1-0.json",
      records::to_pretty_json(batch(
          {cand("/opt/app/tool", tool_hash_, 1700000000, 1700000050, 2, core::Decision::kDeny),
           sighting},
          200)));
  // The content does not parse, so this file's name reaches the user through a warning and not
  // through the summary.
  put("report-h-201\xe2\x80\xae\n-1-1.json", "{");
  Learn cmd{.spool = spool_, .out = dir_ / "policy.json"};
  ASSERT_TRUE(learn_under(cmd, env_, view_));
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("\n/tmp/\\u{202e}gpj.exe\\n  rule      : tool\n  sha256    : " +
                             kHashA + "\n  publisher : Corp\\u{2066}\n"));
  EXPECT_THAT(out, HasSubstr("\nneeding a decision (1), not drafted:\n"
                             "  \"/tmp/\\u{202e}gpj.exe\\n  rule      : tool\"  sha256 " +
                             kHashA + ": it lives in /tmp, a temporary or user-writable place\n"));
  EXPECT_THAT(err_.str(),
              HasSubstr("warning: skipping " + spool_ + "/report-h-201\\u{202e}\\n-1-1.json: "));
  // Beyond the places checked above, the raw bytes must not occur anywhere in either stream.
  for (const std::string& text : {out, err_.str()}) {
    EXPECT_THAT(text, Not(HasSubstr("\xe2\x80\xae")));
    EXPECT_THAT(text, Not(HasSubstr("\xe2\x81\xa6")));
  }
}

// learn builds the package index of the root it examines files under, and its summary counts
// what it left out as exempt by either rule.
TEST_F(LearnSpool, LeavesOutWhatTheAgentExemptsAndCountsIt) {
  testing::RootOwnerFs fs;
  testing::FakePackageDb db(root_);
  std::filesystem::create_directories(root_ + "/usr/bin");
  std::filesystem::create_directories(root_ + "/opt/pkg");
  for (const char* d : {"/usr", "/usr/bin", "/opt/pkg"}) ::chmod((root_ + d).c_str(), 0755);
  write_file(root_ + "/usr/bin/prog", "#!/bin/sh\n", 0755);
  write_file(root_ + "/opt/pkg/daemon", "#!/bin/sh\n", 0755);
  // Lists daemon with the same content that was written to the tree, so the file counts as
  // installed by a package and unmodified.
  db.md5sums("pkg", {{"/opt/pkg/daemon", "#!/bin/sh\n"}});
  // All three programs have the same content and so the same hash. What separates them is the
  // package list and the place: daemon is exempt by the first, prog by the second, and
  // /opt/app/tool by neither, which makes it the only one drafted.
  put("report-h-200-1-0.json",
      records::to_pretty_json(batch(
          {cand("/opt/app/tool", tool_hash_, 1700000000, 1700000050, 2, core::Decision::kDeny),
           cand("/opt/pkg/daemon", tool_hash_, 1700000000, 1700000050, 1, core::Decision::kDeny),
           cand("/usr/bin/prog", tool_hash_, 1700000000, 1700000050, 1, core::Decision::kDeny)},
          200)));
  Learn cmd{.spool = spool_, .out = dir_ / "policy.json"};
  // Passes a view of its own instead of view_: files are looked at through RootOwnerFs, and the
  // owner that counts as root is 0 rather than the user running the tests.
  auto r = learn_under(cmd, env_, FsView{fs, root_, 0});
  ASSERT_TRUE(r) << r.error().one_line();
  auto doc = parse_policy_json(read_file(dir_ / "policy.json"), 0);
  ASSERT_TRUE(doc) << doc.error().one_line();
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->rules[0].id, "tool");
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("/opt/pkg/daemon\n"));
  EXPECT_THAT(out, HasSubstr("  rule      : none needed (installed by a package, unmodified: the "
                             "agent lets it run without a rule)\n"));
  EXPECT_THAT(out, HasSubstr("\nexempt (2), not drafted: the agent lets them run without a rule\n"
                             "  \"/opt/pkg/daemon\"  sha256 " +
                             tool_hash_ +
                             ": exempt (installed by a package, unmodified)\n"
                             "  \"/usr/bin/prog\"  sha256 " +
                             tool_hash_ + ": exempt (the operating system's own)\n"));
  // An exempt program is neither drafted nor left as an open question, so that section is missing
  // altogether.
  EXPECT_THAT(out, Not(HasSubstr("needing a decision")));
  EXPECT_EQ(err_.str(), "");
}

// An agent killed mid-write leaves a torn last record and never spools its candidates: the log
// alone still yields every verdict it completed.
TEST_F(LearnSpool, LearnsFromTheLogOfAKilledAgent) {
  const std::string data = dir_ / "data";
  std::filesystem::create_directories(data + "/state");
  state::PersistState st;
  st.format = 2;
  st.log_hwm = 0;
  write_file(data + "/state/replay.json", state::to_json(st));
  {
    // Lives in a block of its own, so the log is closed before its file is cut and read below.
    auto log = eventlog::open_log(data, {}, 0);
    ASSERT_TRUE(log);
    records::EnforcementEvent e;
    e.ts = 1700000000;
    e.decision = core::Decision::kDeny;
    e.reason = core::Reason::kDefaultDeny;
    e.mode = core::Mode::kObserve;
    e.subject = {"/opt/app/tool", tool_hash_, {}};
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    e.mode = core::Mode::kEnforce;  // a deny in enforce is learnt too
    e.enforced = true;
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    e.ts = 1700000050;  // the same verdict later: read from the text after its time
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    e.subject = {"/opt/app/nohash", std::nullopt, {}};  // never a candidate
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    e.subject = {"/opt/app/unidentified", kHashA, {}};
    // emplace creates the image and returns it. This record has a hash and is still not learnt, in
    // contrast to the one marked mapped below.
    e.image.emplace().unidentified = "read_error";
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    e.subject = {"/opt/app/libmine.so", std::string(64, 'c'), {}};
    e.image->unidentified = "mapped";  // a library the kernel hook reported: hashed, learnt
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
    // e is reused from record to record, so the image has to be cleared or the next record would
    // carry the marker of the library.
    e.image = std::nullopt;
    e.subject = {"/opt/app/torn", kHashB, {}};
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
  }
  // Tear the last record in its middle, as a kill during the write leaves it.
  const std::string active = data + "/events.log";
  const std::string text = read_file(active);
  // Finds where the last record starts. The text ends in a line feed, so the search begins one
  // byte before it and stops at the line feed of the previous record. For abc and defg, each with
  // its line feed, the size is 9; the search from 7 finds 3, and last is 4.
  const size_t last = text.rfind('\n', text.size() - 2) + 1;
  // Keeps half of the last record: in the example above, 4 + 5 / 2 = 6 bytes remain, which are the
  // first line whole and de of the second.
  ASSERT_EQ(::truncate(active.c_str(), static_cast<off_t>(last + (text.size() - last) / 2)), 0);

  // The tool was blocked in enforce: drafted only when asked.
  Learn cmd{.data = data, .out = dir_ / "draft.json", .include_blocked = true};
  // Hands the command empty trust anchors, so the run needs no key file.
  env_.load_anchors = [](const std::string&) -> Result<core::TrustAnchors> {
    return core::TrustAnchors{};
  };
  auto r = learn_under(cmd, env_, view_);
  ASSERT_TRUE(r) << r.error().one_line();
  auto doc = parse_policy_json(read_file(dir_ / "draft.json"), 0);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->rules.size(), 1u);
  EXPECT_EQ(doc->rules[0].id, "tool");
  const std::string out = out_.str();
  // Seven records were appended and the last is torn, so 6 verify. Three of these are about the
  // tool, and the ones without a hash or with an unreadable image are set aside, which leaves the
  // tool and the library as the 2 subjects.
  EXPECT_THAT(out, HasSubstr("learnt 2 subject(s) from 6 verified log record(s) in " + data));
  // The library is a sighting too; it is gone, so it waits for a decision.
  EXPECT_THAT(out, HasSubstr("\n/opt/app/libmine.so\n  sha256    : " + std::string(64, 'c')));
  // Covers the observed deny and both enforced ones: the first two records share the time
  // 1700000000 and the third is 50 seconds later.
  EXPECT_THAT(out, HasSubstr("  seen      : 3 time(s), first 2023-11-14 22:13:20 UTC (1700000000), "
                             "last 2023-11-14 22:14:10 UTC (1700000050)\n"));
  EXPECT_THAT(out, Not(HasSubstr("/opt/app/torn")));
  EXPECT_THAT(out, Not(HasSubstr("nohash")));
  EXPECT_THAT(out, Not(HasSubstr("unidentified")));

  // A record changed in the middle breaks the chain: nothing is drafted from it.
  std::string damaged = read_file(active);
  // find returns the first match, which lies in the first record. The damage thus has whole
  // records after it and cannot pass for a torn end, and the length of the file stays the same.
  damaged[damaged.find("/opt/app/tool")] = 'X';
  write_file(active, damaged);
  // Removed so that the final check shows that the failed run wrote no draft.
  std::filesystem::remove(dir_ / "draft.json");
  r = learn_under(cmd, env_, view_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("does not verify; nothing written"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "draft.json"));
}

// Each program is labelled with what happened to it, as its latest record says; those the agent
// blocked under enforce are listed apart and drafted only with --include-blocked.
TEST_F(LearnSpool, LabelsWhatHappenedAndDraftsBlockedProgramsOnlyWhenAsked) {
  const std::string data = dir_ / "data";
  std::filesystem::create_directories(data + "/state");
  state::PersistState st;
  st.format = 2;
  write_file(data + "/state/replay.json", state::to_json(st));
  const auto hash_of = [](std::string_view text) { return core::hex_encode(core::sha256(text)); };
  // blk and ok differ in content from each other and from tool, so the three have different
  // hashes.
  write_file(root_ + "/opt/app/blk", "#!/bin/sh\necho b\n", 0755);
  write_file(root_ + "/opt/app/ok", "#!/bin/sh\necho ok\n", 0755);
  {
    auto log = eventlog::open_log(data, {}, 0);
    ASSERT_TRUE(log);
    // Must return void, because ASSERT_TRUE leaves the function it stands in with a plain return.
    // On failure it therefore ends the lambda and not the test.
    const auto verdict = [&](int64_t ts, std::string path, std::string hash, core::Decision d,
                             bool enforced) {
      records::EnforcementEvent e;
      e.ts = ts;
      e.decision = d;
      e.enforced = enforced;
      e.reason =
          d == core::Decision::kDeny ? core::Reason::kDefaultDeny : core::Reason::kDefaultAllow;
      e.mode = enforced ? core::Mode::kEnforce : core::Mode::kObserve;
      e.subject = {std::move(path), std::move(hash), {}};
      ASSERT_TRUE(log->append(records::to_compact_json(e)));
    };
    verdict(1700000000, "/opt/app/tool", tool_hash_, core::Decision::kDeny, false);
    // blk is recorded twice, first as a deny that was not enforced and a minute later as one that
    // was. The later record sets its label, and the count of blocked runs takes in the enforced
    // one alone, hence 1 time.
    verdict(1700000000, "/opt/app/blk", hash_of("#!/bin/sh\necho b\n"), core::Decision::kDeny,
            false);
    verdict(1700000060, "/opt/app/blk", hash_of("#!/bin/sh\necho b\n"), core::Decision::kDeny,
            true);
    // Allowed by the default and not by a rule, so it is drafted like a program that would have
    // been denied.
    verdict(1700000060, "/opt/app/ok", hash_of("#!/bin/sh\necho ok\n"), core::Decision::kAllow,
            true);
  }
  env_.load_anchors = [](const std::string&) -> Result<core::TrustAnchors> {
    return core::TrustAnchors{};
  };
  // Shared by both cases up to the semicolon; what follows it says whether the program was
  // drafted.
  const std::string blocked_line =
      "  \"/opt/app/blk\"  sha256 " + hash_of("#!/bin/sh\necho b\n") +
      ": blocked 1 time(s), last 2023-11-14 22:14:20 UTC (1700000060); ";
  const struct {
    bool include_blocked;
    // In the order of the program paths, blk before ok before tool; comparing whole vectors checks
    // that order too.
    std::vector<std::string> rules;
    std::string blk_rule;
    std::string section;
  } cases[] = {
      {false,
       {"ok", "tool"},
       "  rule      : none; not drafted: blocked under enforce; --include-blocked drafts it\n",
       "\nblocked under enforce (1): the agent denied them and they did not run; not drafted "
       "without --include-blocked\n" +
           blocked_line + "not drafted\n"},
      {true,
       {"blk", "ok", "tool"},
       "  rule      : blk\n",
       "\nblocked under enforce (1): the agent denied them and they did not run; drafted where "
       "nothing else stands in the way (--include-blocked)\n" +
           blocked_line + "drafted as rule blk, as --include-blocked asks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include_blocked ? "--include-blocked" : "without --include-blocked");
    out_.str("");
    // Both cases write to the same draft.json, so the second run also has to replace a draft that
    // is already there.
    Learn cmd{.data = data, .out = dir_ / "draft.json", .include_blocked = c.include_blocked};
    auto r = learn_under(cmd, env_, view_);
    ASSERT_TRUE(r) << r.error().one_line();
    auto doc = parse_policy_json(read_file(dir_ / "draft.json"), 0);
    ASSERT_TRUE(doc);
    std::vector<std::string> ids;
    for (const core::Rule& rule : doc->rules) ids.push_back(rule.id);
    EXPECT_EQ(ids, c.rules);
    const std::string out = out_.str();
    EXPECT_THAT(out, HasSubstr("/opt/app/blk\n"));
    // The verdict and rule lines are matched as one piece of text, which shows that they belong to
    // the same program.
    EXPECT_THAT(
        out, HasSubstr("  verdict   : deny, enforced: blocked (latest sighting)\n" + c.blk_rule));
    EXPECT_THAT(out, HasSubstr("/opt/app/ok\n"));
    EXPECT_THAT(out, HasSubstr("  verdict   : allow, enforced (latest sighting)\n  rule      : "
                               "ok\n"));
    EXPECT_THAT(out, HasSubstr("/opt/app/tool\n"));
    EXPECT_THAT(out, HasSubstr("  verdict   : would be deny (latest sighting)\n  rule      : "
                               "tool\n"));
    EXPECT_THAT(out, HasSubstr(c.section));
  }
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
  // spool_ is a proper directory, so this case fails for being a link and not for what it leads
  // to. The table above holds just paths, so it is early enough to create the link and the file
  // here.
  ASSERT_EQ(::symlink(spool_.c_str(), (dir_ / "link").c_str()), 0);
  write_file(dir_ / "file", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls cmd_learn, which takes no view of the file tree. None is needed, since the command has
    // to fail on the spool itself, before there are any sightings to examine.
    auto r = cmd_learn(Learn{.spool = c.spool, .out = dir_ / "out.json"}, env_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.json"));
  }
}

}  // namespace
}  // namespace tervak::ctl
