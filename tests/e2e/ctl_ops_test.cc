// The operator's daily questions answered with the real agent beside the tool: what would I
// need to allow (learn), what is this host enforcing (status --data), why was this blocked
// (explain), what was blocked today (events).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "e2e/ctl_support.h"
#include "state/agent_runtime.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAuditPolicy[] = R"({"schema": 1, "policy_id": "corp", "version": 3,
  "mode": "audit", "default_decision": "deny",
  "rules": [{"id": "no-tmp", "action": "deny", "match": {"path": "/tmp/**"}, "surface": "exec",
             "priority": 10},
            {"id": "bin", "action": "allow", "match": {"path": "/usr/bin/**"}, "surface": "exec"}]})";

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The SHA-256 of a file's bytes as 64 lower-case hex digits.
std::string file_sha256(const std::string& path) {
  return core::hex_encode(core::sha256(std::string_view(read_file(path))));
}

// The line of `text` that starts with `prefix`, or "" when there is none.
std::string line_starting(const std::string& text, const std::string& prefix) {
  size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (text[at] == '\n') ++at;
  return text.substr(at, text.find('\n', at) - at);
}

class CtlOps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {keys_, trust_, inbox_}) std::filesystem::create_directory(d);
    ::chmod(trust_.c_str(), 0700);
    ProcessResult r = ctl(
        {"keygen", "--out", keys_, "--name", "ops", "--kinds", "policy", "--max-mode", "audit"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const char* ext : {".pub", ".caps"}) {
      std::filesystem::copy_file(keys_ + "/ops" + ext, trust_ + "/ops" + ext);
    }
    write_file(dir_ / "policy.json", kAuditPolicy);
  }

  void sign_into_inbox(const std::string& json_path) {
    const ProcessResult r = ctl({"sign-policy", "--key", keys_ + "/ops.key", "--in", json_path,
                                 "--out", inbox_ + "/policy.tvk"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  std::vector<std::string> common() {
    return {"--data", data_, "--inbox", inbox_, "--trust-dir", trust_};
  }
  ProcessResult agent(std::vector<std::string> args) {
    const auto c = common();
    args.insert(args.end(), c.begin(), c.end());
    return enforcer(args);
  }

  TempDir dir_;
  const std::string keys_ = dir_ / "keys";
  const std::string trust_ = dir_ / "trust";
  const std::string inbox_ = dir_ / "inbox";
  const std::string data_ = dir_ / "data";
};

TEST_F(CtlOps, StatusShowsTheAgentsPolicyLineWhileAWriterHoldsTheLock) {
  sign_into_inbox(dir_ / "policy.json");
  const ProcessResult agent_status = agent({"status"});
  ASSERT_EQ(agent_status.exit_status, 0) << agent_status.err;
  const std::string policy_line = line_starting(agent_status.out, "policy         : ");
  ASSERT_EQ(policy_line, "policy         : corp v3 mode=Audit default=Deny rules=2");

  // A writer holds the lock, as `enforce` would.
  const std::string lock = data_ + "/state/lock";
  const int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_THAT(agent({"status"}).err, HasSubstr("refusing a second writer"));

  const std::string state_before = read_file(data_ + "/state/replay.json");
  const ProcessResult r = ctl({"status", "--data", data_, "--trust-dir", trust_});
  ::close(fd);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(line_starting(r.out, "policy         : "), policy_line);
  EXPECT_THAT(r.out, HasSubstr("floors         : policy v3, package none\n"));
  EXPECT_THAT(r.out, HasSubstr("signer         : policy v3 by key "));
  EXPECT_THAT(r.out, HasSubstr("(scope kinds: policy; max mode: audit)\n"));
  EXPECT_THAT(r.out, HasSubstr("time floor     : "));
  EXPECT_THAT(r.out, HasSubstr(" UTC ("));
  EXPECT_THAT(r.out, HasSubstr("high-water     : 0 record(s) (persisted every 256; the log holds "
                               "at least this many)\n"));
  EXPECT_THAT(r.out, HasSubstr("event log      : no segments\n"));
  EXPECT_THAT(r.out, HasSubstr("update         : none pending\n"));
  EXPECT_THAT(r.out, HasSubstr("user ns        : "));
  EXPECT_THAT(r.out, HasSubstr("native code    : "));
  EXPECT_EQ(read_file(data_ + "/state/replay.json"), state_before);  // nothing written
}

// The agent line: the writer lock's holder, asked of the kernel, with the runtime file the
// holder wrote. A file whose pid no longer holds the lock is stale, whatever it says.
TEST_F(CtlOps, StatusSaysWhetherAnAgentHoldsTheDataDirectory) {
  sign_into_inbox(dir_ / "policy.json");
  ASSERT_EQ(agent({"status"}).exit_status, 0);  // makes the data directory, adopts the policy
  const std::string pid = std::to_string(::getpid());
  const std::string runtime_path = data_ + "/state/agent.json";
  struct Case {
    const char* name;
    bool hold;
    std::optional<state::AgentRuntime> mark;  // the runtime file the holder writes
    std::string stale;                        // a runtime file left behind, unlocked
    std::string want;
  } cases[] = {
      {"enforce --observe", true,
       state::AgentRuntime{::getpid(), "enforce", true, true, 1700000000, false}, "",
       "agent          : running (pid " + pid +
           ", enforce --os-allow --observe: every exec allowed, verdicts logged)"},
      {"enforce under the policy's audit mode", true,
       state::AgentRuntime{::getpid(), "enforce", false, true, 1700000000, false}, "",
       "agent          : running (pid " + pid +
           ", enforce --os-allow: policy mode Audit, every exec allowed, verdicts logged)"},
      {"enforce waiting for its first policy", true,
       state::AgentRuntime{::getpid(), "enforce", true, true, 1700000000, /*waiting=*/true}, "",
       "agent          : running (pid " + pid +
           ", enforce --os-allow --observe: waiting for a policy, nothing judged until one is "
           "adopted)"},
      {"watch", true, state::AgentRuntime{::getpid(), "watch", true, false, 1700000000, false}, "",
       "agent          : running (pid " + pid +
           ", watch: observe-only, every exec allowed, verdicts logged)"},
      {"a one-shot command holds the lock", true, std::nullopt, "",
       "agent          : not running (the data directory is locked by pid " + pid +
           ", which wrote no runtime file: a one-shot command such as run or eval)"},
      {"a killed agent's runtime file", false, std::nullopt,
       state::encode_agent_runtime({::getpid(), "enforce", true, true, 1700000000, false}),
       "agent          : not running (stale runtime file of pid " + pid +
           ", which no longer holds the data directory)"},
      {"nothing", false, std::nullopt, "", "agent          : not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(runtime_path);
    if (!c.stale.empty()) write_file(runtime_path, c.stale);
    std::optional<state::Store> holder;
    if (c.hold) {
      auto opened = state::Store::open_inner(data_, /*writable=*/true, std::nullopt);
      ASSERT_TRUE(opened) << opened.error().one_line();
      holder.emplace(std::move(*opened));
      if (c.mark) {
        ASSERT_TRUE(holder->mark_running(*c.mark));
      }
    }
    // The tool runs in a process of its own, as beside a real agent.
    const ProcessResult r = ctl({"status", "--data", data_, "--trust-dir", trust_});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(line_starting(r.out, "agent          : "), c.want);
    holder.reset();
    // The holder's own runtime file goes with its lock; a stale one stays where it was.
    EXPECT_EQ(std::filesystem::exists(runtime_path), !c.stale.empty());
  }
}

// status --inbox names every file in the inbox with what the agent makes of it.
TEST_F(CtlOps, StatusAccountsForEveryInboxFile) {
  sign_into_inbox(dir_ / "policy.json");
  std::filesystem::create_directory(data_);  // no agent has run here yet
  ::chmod(data_.c_str(), 0700);
  write_file(inbox_ + "/update.tvk", "not a bundle");
  std::filesystem::copy_file(inbox_ + "/policy.tvk", inbox_ + "/corp-v7.tvk");
  write_file(inbox_ + "/.policy.tvk.part", "");
  write_file(inbox_ + "/x\nagent          : running", "");
  write_file(inbox_ + "/x\xe2\x80\xaegpj.tvk", "");  // reads as "xkvt.jpg" when printed raw
  std::filesystem::create_directory(inbox_ + "/spool");
  const std::string ignored =
      ": ignored (not a bundle name the agent reads: policy.tvk, update.tvk)";
  const std::vector<std::string> want = {
      "inbox          : .policy.tvk.part: ignored (hidden name: a delivery not yet renamed into "
      "place)",
      "inbox          : corp-v7.tvk" + ignored,
      "inbox          : policy.tvk: adopted v3 (verified and newer than the copy in force)",
      "inbox          : spool: the agent's report spool (not a bundle)",
      "inbox          : update.tvk: rejected (decode " + inbox_ + "/update.tvk: ",
      "inbox          : \"x\\nagent          : running\"" + ignored,
      "inbox          : \"x\\u{202e}gpj.tvk\"" + ignored,
  };
  const auto inbox_view = [&] {
    const ProcessResult r =
        ctl({"status", "--data", data_, "--trust-dir", trust_, "--inbox", inbox_});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0; (at = r.out.find("inbox          : ", at)) != std::string::npos;) {
      lines.push_back(r.out.substr(at, r.out.find('\n', at) - at));
      at += lines.back().size();
    }
    return lines;
  };
  std::vector<std::string> got = inbox_view();
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(got[i], ::testing::StartsWith(want[i]));

  // Once the agent has adopted it, the bundle is the one in force; a bundle signed by a key
  // outside the trust directory is refused with the refresh's reason.
  ASSERT_EQ(agent({"status"}).exit_status, 0);
  EXPECT_THAT(inbox_view(),
              ::testing::Contains("inbox          : policy.tvk: in force v3 (the document the "
                                  "agent holds)"));
  ASSERT_EQ(ctl({"keygen", "--out", keys_, "--name", "rogue"}).exit_status, 0);
  std::filesystem::remove(inbox_ + "/policy.tvk");
  ASSERT_EQ(ctl({"sign-policy", "--key", keys_ + "/rogue.key", "--in", dir_ / "policy.json",
                 "--out", inbox_ + "/policy.tvk"})
                .exit_status,
            0);
  EXPECT_THAT(inbox_view(),
              ::testing::Contains("inbox          : policy.tvk: rejected (no trust anchor for this "
                                  "key id)"));
}

TEST_F(CtlOps, StatusRefusesADataDirectoryItCannotTrust) {
  std::filesystem::create_directory(dir_ / "real");
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  write_file(dir_ / "file", "");
  struct Case {
    std::string data;
    const char* err;
  } cases[] = {
      {dir_ / "missing", "data directory "},
      {dir_ / "link", "is a symbolic link; refusing to read through it"},
      {dir_ / "file", "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const ProcessResult r = ctl({"status", "--data", c.data, "--trust-dir", trust_});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// run under an audit policy logs and spools what it saw; learn drafts the policy in force plus a
// rule for the root-owned file outside the temporary places, lists the /tmp one as needing a
// decision, and sign-policy signs the draft, under which eval allows the learnt file.
TEST_F(CtlOps, LearntPolicyAllowsWhatRunSaw) {
  sign_into_inbox(dir_ / "policy.json");
  // A file of root's where only root writes, outside the operating system's own directories.
  const std::string kept = "/etc/passwd";
  const std::string kept_hash = file_sha256(kept);
  write_file(inbox_ + "/requests.jsonl",
             R"({"surface":"exec","path":")" + kept + R"(","sha256_hex":")" + kept_hash + "\"}\n" +
                 R"({"surface":"exec","path":")" + kept + R"(","sha256_hex":")" + kept_hash +
                 "\"}\n" + R"({"surface":"exec","path":"/tmp/other","sha256_hex":")" + kHashB +
                 "\"}\n");
  ProcessResult r = agent({"run"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  r = ctl({"learn", "--data", data_, "--trust-dir", trust_, "--spool", inbox_ + "/spool", "--out",
           dir_ / "learned.json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(kept + "\n  sha256    : " + kept_hash));
  EXPECT_THAT(r.out, HasSubstr("  verdict   : would be deny"));
  EXPECT_THAT(r.out, HasSubstr("draft " + dir_ / "learned.json" +
                               ": policy \"corp\" v4 mode=audit default=deny, 2 rule(s) kept from "
                               "the policy in force, 1 hash allow rule(s) added"));
  EXPECT_THAT(r.out, HasSubstr("needing a decision (1), not drafted:\n  \"/tmp/other\"  sha256 " +
                               kHashB + ": the policy in force denies it by rule \"no-tmp\"\n"));

  sign_into_inbox(dir_ / "learned.json");
  r = agent({"eval", "--surface", "exec", "--path", kept, "--hash", kept_hash});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> Allow ("));
  EXPECT_THAT(r.out, HasSubstr("rule=passwd)"));
  r = agent({"eval", "--surface", "exec", "--path", "/tmp/other", "--hash", kHashB});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("rule=no-tmp)"));
}

// allow --event drafts the policy in force plus the logged file's hash; signed, it lets eval
// allow that file. A verdict without a hash cannot be allowed by one.
TEST_F(CtlOps, AllowEventDraftsWhatSignPolicySignsAndEvalAllows) {
  sign_into_inbox(dir_ / "policy.json");
  const std::string tool = dir_ / "tool.sh";
  write_file(tool, "#!/bin/sh\necho tool\n", 0755);
  const std::string hash = file_sha256(tool);
  ProcessResult r = agent({"eval", "--surface", "exec", "--path", "/opt/tool.sh", "--hash", hash});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> Deny ("));
  r = agent({"eval", "--surface", "exec", "--path", "/opt/nohash"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  r = ctl({"allow", "--event", "0", "--out", dir_ / "allow.json", "--data", data_, "--trust-dir",
           trust_});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("policy \"corp\" v4 mode=audit default=deny, 2 rule(s) kept"));
  EXPECT_THAT(r.out, HasSubstr("rule tool.sh allows \"/opt/tool.sh\" (sha256 " + hash + ")"));
  // The file is gone from /opt: said, not refused, since the operator chose it.
  EXPECT_THAT(r.err, HasSubstr("warning: \"/opt/tool.sh\": it no longer exists; allowing its "
                               "hash as asked\n"));

  r = ctl({"validate", dir_ / "allow.json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  sign_into_inbox(dir_ / "allow.json");
  r = agent({"eval", "--surface", "exec", "--path", "/opt/tool.sh", "--hash", hash});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> Allow ("));
  EXPECT_THAT(r.out, HasSubstr("rule=tool.sh)"));

  r = ctl({"allow", "--event", "1", "--out", dir_ / "none.json", "--data", data_, "--trust-dir",
           trust_});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("verdict #1 on \"/opt/nohash\" has no SHA-256"));
  r = ctl({"allow", "--event", "99", "--out", dir_ / "none.json", "--data", data_, "--trust-dir",
           trust_});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("no verdict #99 in the event log of " + data_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.json"));
}

// validate warns on what the agent accepts but an operator most likely did not mean, and refuses
// a relative pattern; sign-policy warns the same and still signs, and refuses what validate
// refuses unless --force.
TEST_F(CtlOps, ValidateAndSignPolicyLintThePolicy) {
  write_file(dir_ / "lint.json", R"({"schema": 1, "policy_id": "corp", "version": 1,
    "mode": "enforce", "default_decision": "deny",
    "rules": [{"id": "x", "action": "allow", "match": {"path": "/tmp/*.sh"}, "surface": "exec"},
              {"id": "x", "action": "allow", "match": {"path": "/**"}, "surface": "exec"}]})");
  const std::string warnings =
      "warning: rule \"x\": path pattern \"/tmp/*.sh\" can match under /tmp, where any account may "
      "write\n"
      "warning: rule \"x\": the id is used by more than one rule\n"
      "warning: rule \"x\": path pattern \"/**\" allows every path in an enforce policy\n";
  ProcessResult r = ctl({"validate", dir_ / "lint.json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, warnings);
  EXPECT_THAT(r.out, HasSubstr("ok: "));

  ProcessResult k = ctl({"keygen", "--out", keys_, "--name", "all"});
  ASSERT_EQ(k.exit_status, 0) << k.err;
  r = ctl({"sign-policy", "--key", keys_ + "/all.key", "--in", dir_ / "lint.json", "--out",
           dir_ / "lint.tvk"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, warnings);

  write_file(dir_ / "rel.json", R"({"schema": 1, "policy_id": "corp", "version": 1,
    "mode": "audit", "default_decision": "deny",
    "rules": [{"id": "rel", "action": "deny", "match": {"path": "tmp/x"}, "surface": "exec"}]})");
  r = ctl({"validate", dir_ / "rel.json"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("rule \"rel\": path pattern \"tmp/x\" is relative"));
  EXPECT_EQ(r.out, "");

  const std::string relative = "rule \"rel\": path pattern \"tmp/x\" is relative";
  const struct {
    const char* name;
    bool force;
    int exit_status;
    std::string err;
  } cases[] = {
      {"refused", false, 1,
       "Error: refusing to sign what validate calls an error (--force signs it all the same); "
       "nothing written\n\nCaused by:\n    " +
           dir_ / "rel.json" + ": " + relative},
      {"--force", true, 0, "warning: " + relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "rel.tvk");
    std::vector<std::string> args = {"sign-policy",     "--key", keys_ + "/all.key", "--in",
                                     dir_ / "rel.json", "--out", dir_ / "rel.tvk"};
    if (c.force) args.push_back("--force");
    r = ctl(args);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(std::filesystem::exists(dir_ / "rel.tvk"), c.force);
  }
}

// The agent records each policy it adopts; rollback drafts an older one above everything the
// host has seen, and the agent adopts it once signed, as any newer policy.
TEST_F(CtlOps, RollbackDraftsAnAdoptedPolicyAsAHigherVersion) {
  sign_into_inbox(dir_ / "policy.json");
  ASSERT_EQ(agent({"status"}).exit_status, 0);
  std::string v4 = kAuditPolicy;
  v4.replace(
      v4.find("\"rules\": ["), 10,
      R"("rules": [{"id": "opt", "action": "allow", "match": {"path": "/opt/**"}, "surface": "exec"},)");
  write_file(dir_ / "v4.json", v4);
  ProcessResult r = ctl({"sign-policy", "--key", keys_ + "/ops.key", "--in", dir_ / "v4.json",
                         "--out", inbox_ + "/policy.tvk", "--bump"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(line_starting(agent({"status"}).out, "policy         : "),
            "policy         : corp v4 mode=Audit default=Deny rules=3");
  r = ctl({"status", "--data", data_, "--trust-dir", trust_});
  EXPECT_THAT(r.out, HasSubstr("history        : policy v3, v4 (for rollback --to)\n"));

  const struct {
    const char* to;
    int exit_status;
    std::vector<std::string> out;
    std::string err;
  } cases[] = {
      {"3",
       0,
       {"history   : v3 of 2 kept in " + data_ + "/state (v3, v4), signed by key ",
        "draft " + dir_ / "draft.json" +
            ": policy \"corp\" v5 mode=audit default=deny, 2 rule(s) of v3; review it",
        "from v4 in force: 0 rule(s) added, 1 removed, 0 changed, header changed\n"
        "header    : version 4 -> 5\n"
        "- rule \"opt\": allow path \"/opt/**\" on exec, priority 0\n"},
       ""},
      {"9", 1, {}, "no policy v9 in the history of " + data_ + " (it holds v3, v4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    r = ctl({"rollback", "--to", c.to, "--out", dir_ / "draft.json", "--data", data_, "--trust-dir",
             trust_});
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    for (const std::string& part : c.out) EXPECT_THAT(r.out, HasSubstr(part));
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
  // The draft is v3's rules as v5; signed and delivered, the agent adopts it.
  sign_into_inbox(dir_ / "draft.json");
  EXPECT_EQ(line_starting(agent({"status"}).out, "policy         : "),
            "policy         : corp v5 mode=Audit default=Deny rules=2");
  r = ctl({"diff", dir_ / "policy.json", dir_ / "draft.json"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("header    : version 3 -> 5\ndiffer    : 0 rule(s) added, 0 "
                               "removed, 0 changed, header changed\n"));
}

// explain and eval reach the same verdict on a table of subjects.
TEST_F(CtlOps, ExplainAgreesWithEval) {
  sign_into_inbox(dir_ / "policy.json");
  struct Case {
    const char* path;
    const char* decision;  // as eval's verdict line and explain's verdict line name it
    const char* rule;
  } cases[] = {
      {"/tmp/x", "deny", "no-tmp"},
      {"/usr/bin/ls", "allow", "bin"},
      {"/opt/tool", "deny", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ProcessResult x = ctl({"explain", "--policy", inbox_ + "/policy.tvk", "--path", c.path});
    ASSERT_EQ(x.exit_status, 0) << x.err;
    const std::string verdict = line_starting(x.out, "verdict   : ");
    EXPECT_THAT(verdict, HasSubstr(std::string("verdict   : ") + c.decision));
    EXPECT_THAT(verdict, HasSubstr(c.rule != nullptr ? fmt::format("by rule \"{}\"", c.rule)
                                                     : std::string("no rule matched")));

    const ProcessResult e = agent({"eval", "--surface", "exec", "--path", c.path});
    ASSERT_EQ(e.exit_status, 0) << e.err;
    EXPECT_THAT(e.out, HasSubstr(fmt::format(
                           "-> {} (", c.decision == std::string("deny") ? "Deny" : "Allow")));
    EXPECT_THAT(e.out, HasSubstr(fmt::format("rule={})", c.rule != nullptr ? c.rule : "-")));
  }
}

// events shows what eval appended, verified, and fails on a tampered log.
TEST_F(CtlOps, EventsShowWhatTheAgentLoggedAndFailOnTampering) {
  sign_into_inbox(dir_ / "policy.json");
  ProcessResult r = agent({"eval", "--surface", "exec", "--path", "/tmp/x"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = agent({"eval", "--surface", "exec", "--path", "/usr/bin/true"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  r = ctl({"events", "--data", data_, "--decision", "deny"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("#0  deny  exec \"/tmp/x\"  by rule \"no-tmp\" (deny_rule)"));
  EXPECT_THAT(r.out, Not(HasSubstr("/usr/bin/true")));
  EXPECT_THAT(r.out, HasSubstr("1 of 2 record(s) shown"));

  r = ctl({"events", "--data", data_, "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\"seq\":1,\"hash\":"));

  std::string log = read_file(data_ + "/events.log");
  log.replace(log.find("/usr/bin/true"), 13, "/usr/bin/fals");
  write_file(data_ + "/events.log", log);
  r = ctl({"events", "--data", data_});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("\"/tmp/x\""));
  EXPECT_THAT(r.err, HasSubstr("hash mismatch at seq 1"));
}

}  // namespace
}  // namespace tervak::testing
