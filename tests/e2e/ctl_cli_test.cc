// The built tervak-ctl as an operator runs it: exit statuses, messages, files and their modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ctl_support.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

TEST(CtlProgram, ExitStatuses) {
  // Status 2 stands for a command line that cannot be used, 1 for a valid command that fails at
  // its work. The inspect case is of the second sort: its arguments are fine and the open fails.
  // In "--version=-1" the equals sign ties the value to its option, so the case reaches the number
  // check.
  const struct {
    Args args;
    int status;
    const char* out_part;
    const char* err_part;
  } cases[] = {
      {{"--version"}, 0, "tervak-ctl 0.0.2\n", ""},
      {{"help", "sign-policy"}, 0, "--in <POLICY_JSON>", ""},
      {{}, 2, "", "Usage: tervak-ctl [OPTIONS] <COMMAND>"},
      {{"keygen", "--name", "x"}, 2, "", "error: --out is required"},
      {{"sign-update", "--version=-1"}, 2, "", "not an unsigned 64-bit integer"},
      {{"inspect", "/nonexistent.tvk"},
       1,
       "",
       "Error: open /nonexistent.tvk\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect_output(ctl(c.args), c.status, c.out_part, c.err_part);
  }
}

// The three keygen runs share one directory, and each is judged against what the run before it
// left there.
TEST(CtlProgram, KeyFilesHaveTheirModesAndAreNotOverwritten) {
  TempDir dir;
  const std::string keys = dir / "keys";
  ProcessResult r =
      ctl({"keygen", "--out", keys, "--name", "ops", "--kinds", "policy", "--max-mode", "audit"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The .caps file is there because this run limits the key's kinds and mode. The forced run below
  // sets no limits and gets none.
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{"ops.caps", "ops.key", "ops.pub"}));
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys + "/ops.key"), 0600u);
  EXPECT_EQ(mode_of(keys + "/ops.pub"), 0644u);
  // The public key is the 32 raw bytes of an Ed25519 key, with no header, unlike the secret key
  // file.
  EXPECT_EQ(std::filesystem::file_size(keys + "/ops.pub"), 32u);
  const std::string key_text = read_file(keys + "/ops.key");
  EXPECT_THAT(key_text, StartsWith("tervak-ed25519-secret-v1\n"));
  // The header line with its newline takes 25 characters, so the 64 after it are the key itself.
  // They must not show up in what keygen prints, where a terminal log could keep them.
  EXPECT_THAT(r.out, Not(HasSubstr(key_text.substr(25, 64))));

  // Again without --force: refused, exit 1, the key untouched.
  r = ctl({"keygen", "--out", keys, "--name", "ops"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: " + keys +
                       "/ops.key exists; refusing to overwrite it (use --force "
                       "to replace the key)\n");
  EXPECT_EQ(read_file(keys + "/ops.key"), key_text);
  // The refused run asked for no limits, so this also shows that it did not remove the existing
  // scope.
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{"ops.caps", "ops.key", "ops.pub"}));

  // With --force: a new key, the old scope gone with it.
  r = ctl({"keygen", "--out", keys, "--name", "ops", "--force"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(read_file(keys + "/ops.key"), key_text);
  // A scope is found by the key file's name, so an ops.caps left behind would go on limiting the
  // new key.
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{"ops.key", "ops.pub"}));
}

// Every case must fail with status 1, an exact message and no output file, whether the fault lies
// in the JSON or in the key.
TEST(CtlProgram, BadInputIsNamedAndLeavesNoOutput) {
  TempDir dir;
  ASSERT_EQ(ctl({"keygen", "--out", dir.path(), "--name", "ops"}).exit_status, 0);
  const std::string key = dir / "ops.key";
  const std::string key_text = read_file(key);
  // The same valid key with wider permissions, so that its mode is the only reason to refuse it.
  write_file(dir / "open.key", key_text, 0644);
  // Leaves the JSON object open on purpose. Each case adds its own fields and the closing brace.
  const std::string head =
      R"({"schema": 1, "policy_id": "p", "version": 1, "mode": "enforce", "default_decision": "deny")";
  // The text is pasted in as raw JSON, so a case can also add fields after the match, as "out of
  // range" does with its priority.
  auto rule = [&](const std::string& match) {
    return head + R"(, "rules": [{"id": "r1", "action": "deny", "surface": "exec", "match": )" +
           match + "}]}";
  };
  // Parse failures name the input file and then the cause with its position: the malformed text is
  // 12 characters long, so its end is reported at column 13. A breach of the agent's limits is
  // found after parsing, so that message names the rule and has no input path or cause.
  const struct {
    std::string name;
    std::string json;
    std::string key;
    std::string err;  // the whole standard error, with {in} for the input path
  } cases[] = {
      {"malformed", "{\"schema\": 1", key,
       "Error: parse {in}\n\nCaused by:\n    parse error at line 1, column 13: syntax error "
       "while parsing object - unexpected end of input; expected '}'\n"},
      {"wrong type", head + R"(, "rules": "none"})", key,
       "Error: parse {in}\n\nCaused by:\n    invalid type: string \"none\", expected an array "
       "of rules at rules\n"},
      {"unknown field", head + R"(, "comment": "x"})", key,
       "Error: parse {in}\n\nCaused by:\n    unknown field `comment`, expected one of `schema`, "
       "`policy_id`, `version`, `issued_at`, `not_after`, `mode`, `default_decision`, `rules`\n"},
      {"out of range", rule(R"("any", "priority": -2147483649)"), key,
       "Error: parse {in}\n\nCaused by:\n    invalid value: integer -2147483649, expected i32 at "
       "rules[0].priority\n"},
      {"short hash", rule(R"({"hash": "abcd"})"), key,
       "Error: parse {in}\n\nCaused by:\n    invalid length 4, expected 64 hexadecimal digits at "
       "rules[0].match.hash\n"},
      {"agent's limit", rule(R"({"path": ")" + std::string(1025, '*') + R"("})"), key,
       "Error: malformed document: rule \"r1\": path pattern is 1025 bytes (max 1024)\n"},
      {"open key", head + "}", dir / "open.key",
       "Error: " + dir / "open.key" +
           " has mode 0644; a private key must not be accessible to group or others (chmod 600 " +
           dir / "open.key" + ")\n"},
      {"missing key", head + "}", dir / "gone.key",
       "Error: open " + dir / "gone.key" +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in.json";
    write_file(in, c.json);
    const std::string out = dir / "policy.tvk";
    const ProcessResult r = ctl({"sign-policy", "--key", c.key, "--in", in, "--out", out});
    EXPECT_EQ(r.exit_status, 1);
    std::string want = c.err;
    // The input path is known only at run time, so it is put in here. Messages about limits or
    // keys lack the marker and stay as they are.
    if (const size_t at = want.find("{in}"); at != std::string::npos) want.replace(at, 4, in);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
    // validate gives the same verdict on the JSON, without a key.
    if (c.key == key) {
      // The two cases with another key are left out, because their fault is in the key, which
      // validate is not given.
      const ProcessResult v = ctl({"validate", in});
      EXPECT_EQ(v.exit_status, 1);
      EXPECT_EQ(v.err, want);
    }
  }
  // The check in the loop looks for policy.tvk alone. This listing also catches temporary or
  // partial files left under another name.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"in.json", "open.key", "ops.key", "ops.pub"}));
  EXPECT_EQ(read_file(key), key_text);
}

TEST(CtlProgram, SigningTheSameJsonTwiceGivesByteIdenticalBundles) {
  TempDir dir;
  ASSERT_EQ(ctl({"keygen", "--out", dir.path(), "--name", "ops"}).exit_status, 0);
  // Stating issued_at keeps the time of the run out of the document, so the two runs have the same
  // content to sign.
  write_file(dir / "p.json", R"({"schema": 1, "policy_id": "p", "version": 1, "issued_at": 5,
      "mode": "observe", "default_decision": "allow", "rules": []})");
  for (const char* out : {"a.tvk", "b.tvk"}) {
    const ProcessResult r =
        ctl({"sign-policy", "--key", dir / "ops.key", "--in", dir / "p.json", "--out", dir / out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A bundle holds no secret and may be read by all, unlike the key file with its mode 0600.
    EXPECT_EQ(mode_of(dir / out), 0644u);
  }
  // The bundles come from two separate processes, so nothing that differs between runs may enter
  // the output.
  EXPECT_EQ(read_file(dir / "a.tvk"), read_file(dir / "b.tvk"));
}

}  // namespace
}  // namespace tervak::testing
