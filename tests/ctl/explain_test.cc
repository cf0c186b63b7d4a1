/*
 * Checks that the explanation given for a policy decision agrees with the engine, and that the
 * command printing it copes with real files. One eight-rule policy feeds both levels: table cases
 * call explain on subjects built in memory and compare the result with core::evaluate, while the
 * fixture writes policies and programs into a temporary directory, runs cmd_explain and reads the
 * captured output. Expected values refer to rules by their position, so the order of the rules in
 * that policy is part of what the tests state.
 */
#include "ctl/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "core/crypto.h"
#include "ctl/commands.h"
#include "ctl/policy_json.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using core::Decision;
using ::testing::HasSubstr;
using ::testing::Not;

// Repeats one byte over the whole digest, so digest(1) and digest(2) are two distinct hashes that
// need no file content behind them.
core::Sha256 digest(uint8_t b) {
  core::Sha256 d;
  d.fill(b);
  return d;
}

core::Rule rule(std::string id, Decision action, core::Match match, int32_t priority = 0,
                core::Surface surface = core::Surface::kExec) {
  return core::Rule{std::move(id), action, std::move(match), surface, priority};
}

// Append new rules at the end: the cases below give positions in this list, and the output checks
// also expect a total of 8.
core::PolicyDoc policy() {
  core::PolicyDoc p;
  p.policy_id = "corp";
  p.version = 3;
  p.mode = core::Mode::kEnforce;
  p.default_decision = Decision::kAllow;
  // bin allows at priority 100 and bad-hash denies at -100, so a file matching both shows that a
  // deny wins whatever the priorities. The three tmp rules all match /tmp/x with priorities 1, 2
  // and 2, which yields one loss by priority and one tie.
  p.rules = {
      rule("bin", Decision::kAllow, core::MatchPath{"/usr/bin/**"}, 100),
      rule("bad-hash", Decision::kDeny, core::MatchHash{digest(1)}, -100),
      rule("tmp-low", Decision::kDeny, core::MatchPath{"/tmp/*"}, 1),
      rule("tmp-high", Decision::kDeny, core::MatchPath{"/tmp/**"}, 2),
      rule("tmp-tie", Decision::kDeny, core::MatchPath{"/tmp/x"}, 2),
      rule("corp", Decision::kAllow, core::MatchPublisher{"Example Corp"}, 0),
      rule("writes", Decision::kDeny, core::MatchAny{}, 0, core::Surface::kWrite),
      rule("good-hash", Decision::kAllow, core::MatchHash{digest(2)}, 0, core::Surface::kBoth),
  };
  return p;
}

// The hash is handed over by pointer, so the digest has to outlive the subject. Null stands for a
// subject whose hash is not known.
core::EvalSubject subj(std::string_view path, core::Surface surface = core::Surface::kExec,
                       const core::Sha256* hash = nullptr,
                       std::optional<std::string_view> publisher = std::nullopt,
                       bool verified = false) {
  core::EvalSubject s;
  s.path = path;
  s.surface = surface;
  s.sha256 = hash;
  s.publisher = publisher;
  s.publisher_verified = verified;
  return s;
}

// explain's deciding rule is the engine's on every kind of subject.
TEST(Explain, AgreesWithTheEngine) {
  const core::PolicyDoc p = policy();
  // Kept in locals because the subjects in the table point at them.
  const core::Sha256 one = digest(1), two = digest(2);
  // Worked example: /usr/bin/ls with digest(1) matches index 0 (allow, 100) and index 1 (deny,
  // -100), so matched is {0, 1} and bad-hash decides. The path holding .. is denied with no rule
  // id and no match, although the policy's default is allow.
  struct Case {
    const char* name;
    core::EvalSubject subject;
    Decision decision;
    std::optional<std::string> rule_id;
    // Zero-based indexes of all the rules that match, in policy order, not just of the one that
    // decides.
    std::vector<size_t> matched;
  } cases[] = {
      {"allow by path", subj("/usr/bin/ls"), Decision::kAllow, "bin", {0}},
      {"deny beats a higher-priority allow",
       subj("/usr/bin/ls", core::Surface::kExec, &one),
       Decision::kDeny,
       "bad-hash",
       {0, 1}},
      {"higher priority kept", subj("/tmp/a"), Decision::kDeny, "tmp-high", {2, 3}},
      {"equal priority: first wins", subj("/tmp/x"), Decision::kDeny, "tmp-high", {2, 3, 4}},
      {"default", subj("/opt/tool"), Decision::kAllow, std::nullopt, {}},
      {"unverified publisher does not take part",
       subj("/opt/tool", core::Surface::kExec, nullptr, "example corp", false),
       Decision::kAllow,
       std::nullopt,
       {}},
      {"verified publisher, ASCII case folded",
       subj("/opt/tool", core::Surface::kExec, nullptr, "EXAMPLE corp", true),
       Decision::kAllow,
       "corp",
       {5}},
      {"write surface",
       subj("/opt/tool", core::Surface::kWrite, &two),
       Decision::kDeny,
       "writes",
       {6, 7}},
      {"non-canonical path", subj("/usr/bin/../x"), Decision::kDeny, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = explain(p, c.subject);
    ASSERT_TRUE(t) << t.error().one_line();
    // Ties explain to the engine; the literal expectations after it catch a change that shifts
    // both in the same way.
    EXPECT_EQ(t->verdict, core::evaluate(p, c.subject));
    EXPECT_EQ(t->verdict.decision, c.decision);
    EXPECT_EQ(t->verdict.rule_id, c.rule_id);
    EXPECT_EQ(t->matched, c.matched);
  }
}

TEST(Explain, SaysWhyEachMatchingRuleWasOrWasNotKept) {
  const core::PolicyDoc p = policy();
  auto t = explain(p, subj("/tmp/x"));
  ASSERT_TRUE(t);
  const std::string text = format_trace(p, *t);
  // The 4 taking part are bin and the three tmp rules. The two hash rules and corp drop out
  // because the subject has neither hash nor publisher, and writes covers another surface. bin
  // does not match /tmp/x, which leaves 3.
  EXPECT_THAT(text,
              HasSubstr("rules     : 4 of 8 take part (surface and match kind apply), 3 match\n"));
  // The text counts rules from one while matched counts from zero: tmp-low is index 2 in the table
  // above and rule 3 here.
  EXPECT_THAT(text, HasSubstr("rule 3 \"tmp-low\": deny path \"/tmp/*\" on exec, priority 1; not "
                              "kept: rule 4 \"tmp-high\" has a higher priority (2 > 1)\n"));
  EXPECT_THAT(text,
              HasSubstr("rule 4 \"tmp-high\": deny path \"/tmp/**\" on exec, priority 2; kept "
                        "as the deny candidate\n"));
  EXPECT_THAT(text,
              HasSubstr("not kept: rule 4 \"tmp-high\" has the same priority and comes first"));
  EXPECT_THAT(text, HasSubstr("verdict   : deny by rule \"tmp-high\" (deny_rule: a deny rule "
                              "matched); blocked (mode enforce)\n"));
}

// Runs cmd_explain on files in a temporary directory, with a fixed clock and string streams
// standing in for the terminal.
class ExplainCommand : public ::testing::Test {
 protected:
  ExplainCommand() : env_{platform::real_fs(), clock_, out_, err_, {}} {}
  // Clears the earlier output first, so each check sees the text of the latest run alone.
  Result<void> run(Explain cmd) {
    out_.str("");
    return cmd_explain(cmd, env_);
  }
  testing::TempDir dir_;
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  // Must stay below clock_, out_ and err_: members are constructed in declaration order, and this
  // one is initialized from those three.
  Env env_;
};

TEST_F(ExplainCommand, ReadsJsonAndSignedPoliciesAndHashesFiles) {
  const core::PolicyDoc p = policy();
  testing::write_file(dir_ / "p.json", policy_to_json(p));
  const auto bundle = testing::signed_policy_envelope(p, testing::TestSigner(7));
  // Built from an iterator pair, which keeps zero bytes that a C string would end at.
  testing::write_file(dir_ / "p.tvk", std::string(bundle.begin(), bundle.end()));
  testing::write_file(dir_ / "prog", "program bytes");
  const std::string bytes = "program bytes";
  const std::string prog_hash = core::hex_encode(
      core::sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));

  for (const std::string& file : {dir_ / "p.json", dir_ / "p.tvk"}) {
    SCOPED_TRACE(file);
    Explain cmd;
    cmd.policy = file;
    cmd.path = "/usr/bin/ls";
    // With a hash given, the result does not depend on whether the machine running the test has a
    // file at /usr/bin/ls.
    cmd.hash = std::string(64, '0');
    ASSERT_TRUE(run(cmd));
    EXPECT_THAT(out_.str(),
                HasSubstr("policy    : \"corp\" v3 mode=enforce default=allow rules=8"));
    EXPECT_THAT(out_.str(), HasSubstr("verdict   : allow by rule \"bin\""));
  }

  // Here path and file differ: the subject is /opt/prog, while the hash comes from the file in the
  // temporary directory, which the output names with its size.
  Explain cmd;
  cmd.policy = dir_ / "p.json";
  cmd.path = "/opt/prog";
  cmd.file = dir_ / "prog";
  ASSERT_TRUE(run(cmd));
  EXPECT_THAT(out_.str(), HasSubstr("  sha256  : "));
  EXPECT_THAT(out_.str(), HasSubstr("  sha256  : " + prog_hash + " (of "));
  EXPECT_THAT(out_.str(), HasSubstr("(of " + dir_ / "prog" + ", 13 bytes, kind "));

  // A file whose name holds an override and a line feed is named escaped, the policy's own
  // path too.
  const std::string hostile = dir_ / "pr\xe2\x80\xaeog\n";
  // The bytes e2 80 ae in the name are U+202E in UTF-8; the output has to spell them, and the line
  // feed, in plain characters.
  testing::write_file(hostile, "program bytes");
  std::filesystem::copy_file(dir_ / "p.json", hostile + ".json");
  cmd.policy = hostile + ".json";
  cmd.file = hostile;
  ASSERT_TRUE(run(cmd));
  EXPECT_THAT(out_.str(), HasSubstr("(of " + dir_ / "pr\\u{202e}og\\n, 13 bytes, kind "));
  EXPECT_THAT(out_.str(), HasSubstr("rules=8 (" + dir_ / "pr\\u{202e}og\\n.json: policy JSON)\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("\xe2\x80\xae")));
}

// A subject given by path alone is the file there, hashed as --file hashes it, so a hash rule
// shows; where the path names no file (or a link) it says the hash rules were not considered.
TEST_F(ExplainCommand, HashesTheFileAtThePathWhenItExists) {
  const std::string bytes = "program bytes";
  const core::Sha256 prog = core::sha256(std::string_view(bytes));
  core::PolicyDoc p = policy();
  // The one rule allows by hash and the default denies, so an allow proves that the file was
  // hashed and a deny that it was not.
  p.default_decision = Decision::kDeny;
  p.rules = {rule("prog", Decision::kAllow, core::MatchHash{prog})};
  testing::write_file(dir_ / "p.json", policy_to_json(p));
  testing::write_file(dir_ / "prog", bytes);
  // The link leads to the very file the rule allows, so following it would turn the expected deny
  // into an allow.
  ASSERT_EQ(::symlink((dir_ / "prog").c_str(), (dir_ / "link").c_str()), 0);
  const std::string none = "  sha256  : none (";
  const struct {
    const char* name;
    std::string path;
    std::string sha256_line;
    const char* verdict;
  } cases[] = {
      {"an existing file", dir_ / "prog",
       "  sha256  : " + core::hex_encode(prog) +
           " (hashed from the file at the path, 13 bytes, kind Unknown)\n",
       "verdict   : allow by rule \"prog\""},
      {"no file there", dir_ / "missing",
       none + "no file at the path: hash rules were not considered)\n",
       "verdict   : deny (default_deny"},
      {"a link, not followed", dir_ / "link",
       none + "the file at the path was not read: Too many levels of symbolic links",
       "verdict   : deny (default_deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Explain cmd;
    cmd.policy = dir_ / "p.json";
    cmd.path = c.path;
    ASSERT_TRUE(run(cmd));
    EXPECT_THAT(out_.str(), HasSubstr(c.sha256_line));
    EXPECT_THAT(out_.str(), HasSubstr(c.verdict));
  }
  // A hash given wins over the file on disk.
  Explain cmd;
  cmd.policy = dir_ / "p.json";
  cmd.path = dir_ / "prog";
  cmd.hash = std::string(64, '0');
  ASSERT_TRUE(run(cmd));
  // The line feed right after the digits shows that no note about a file follows a hash given by
  // the caller.
  EXPECT_THAT(out_.str(), HasSubstr("  sha256  : " + std::string(64, '0') + "\n"));
}

TEST_F(ExplainCommand, RefusesBadInputWithAClearMessage) {
  testing::write_file(dir_ / "p.json", policy_to_json(policy()));
  testing::write_file(dir_ / "garbage.tvk", "\x01\x02\x03");
  testing::write_file(dir_ / "bad.json", "{\"schema\": 1}");
  struct Case {
    const char* name;
    std::string policy;
    // The last two cases use a good policy, so the hash alone fails them: zz is not hex, while
    // abcd is hex but makes 2 bytes instead of 32.
    std::optional<std::string> hash;
    const char* message;
  } cases[] = {
      {"bundle does not decode", dir_ / "garbage.tvk", std::nullopt, "decode "},
      {"JSON does not parse", dir_ / "bad.json", std::nullopt, "parse "},
      {"missing policy", dir_ / "none.json", std::nullopt, "open "},
      {"hash not hex", dir_ / "p.json", "zz", "hash must be hex"},
      {"hash too short", dir_ / "p.json", "abcd", "hash must be 32 bytes (64 hex chars)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Explain cmd;
    cmd.policy = c.policy;
    cmd.path = "/usr/bin/ls";
    cmd.hash = c.hash;
    auto r = run(cmd);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), HasSubstr(c.message));
    // A refused command prints nothing, so part of an explanation cannot be taken for a result.
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace tervak::ctl
