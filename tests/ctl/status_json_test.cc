// status --json: the member names the role and the monitoring read, held to a golden object, and
// the text view left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "eventlog/event_log.h"
#include "judge/event.h"
#include "records/serialize.h"
#include "state/agent_runtime.h"
#include "state/persist_state.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using testing::write_file;

records::EnforcementEvent allowed(int64_t ts, std::string path, const char* token = nullptr) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.reason = core::Reason::kDefaultAllow;
  e.mode = core::Mode::kEnforce;
  e.policy_version = 3;
  if (token) {
    e.image.emplace();
    e.image->unidentified = token;
  }
  return e;
}

// A data directory with no policy in force, a log of three records (two of them fail-opens), a
// high-water count, an inbox with one stray name, and the runtime file of an agent that died.
class StatusJson : public ::testing::Test {
 protected:
  StatusJson() : env_{platform::real_fs(), clock_, out_, err_, no_anchors()} {
    std::filesystem::create_directories(data_ + "/state");
    std::filesystem::create_directories(inbox_);
    ::chmod(data_.c_str(), 0700);
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    for (const auto& e : {allowed(1700000000, "/usr/bin/ls"),
                          allowed(1700000001, "/opt/a", judge::kTokenQueueTimeout),
                          allowed(1700000002, "/opt/b", judge::kTokenDeadline)}) {
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
    state::PersistState s;
    s.format = 2;
    s.log_hwm = 3;
    s.time_floor = 1700000000;
    write_file(data_ + "/state/replay.json", state::to_json(s));
    write_file(data_ + "/state/agent.json",
               state::encode_agent_runtime({.pid = 999999, .command = "enforce", .observe = true}));
    write_file(inbox_ + "/notes.txt", "");
  }
  static AnchorLoader no_anchors() {
    return [](const std::string&) -> Result<core::TrustAnchors> { return core::TrustAnchors{}; };
  }
  std::string run(bool json) {
    out_.str("");
    auto r = cmd_status(Status{data_, inbox_, std::nullopt, json}, env_);
    EXPECT_TRUE(r) << r.error().report();
    std::string out = out_.str();
    // The parts that differ from machine to machine.
    for (const auto& [from, to] : {std::pair{data_, std::string("DATA")}, {inbox_, "INBOX"}}) {
      for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
    }
    for (const char* userns : {R"("unprivileged":true)", R"("unprivileged":false)"}) {
      if (size_t at = out.find(userns); at != std::string::npos) {
        out.replace(at, std::string_view(userns).size(), R"("unprivileged":B)");
      }
    }
    return out;
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  std::string inbox_ = dir_ / "inbox";
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  Env env_;
};

TEST_F(StatusJson, GivesEveryFactUnderItsStableName) {
  EXPECT_EQ(
      run(true),
      R"j({"format":1,"agent_version":"0.0.2","backend":"linux-fanotify (tervak-enforcer enforce)",)j"
      R"j("agent":{"state":"not_running","pid":null,"command":null,"observe":null,"os_allow":null,)j"
      R"j("started_at":null,"stale_pid":999999,"locked_by":null},"mode":null,)j"
      R"j("policy":{"state":"none","id":null,"version":null,"mode":null,"default":null,)j"
      R"j("rules":null,"expired":false,"rejected":null},"update":null,)j"
      R"j("view":{"data":"DATA","at":1700000100,"inbox":"INBOX"},)j"
      R"j("inbox":{"entries":[{"name":"notes.txt","fate":"unread","version":null,"reason":null}],)j"
      R"j("error":null},)j"
      R"j("floors":{"policy":0,"package":0,"time":1700000100,"signers":[],"unattributed":[]},)j"
      R"j("log":{"high_water":3,"records":3,"retained":3,"verified":true,"error":null,)j"
      R"j("segments":[{"name":"events.log","bytes":1060,"before_seq":null,"active":true}],)j"
      R"j("base":null},)j"
      R"j("fail_opens":{"total":2,"by_token":{"queue_timeout":1,"deadline":1,"stopping":0,)j"
      R"j("unjudgeable":0,"descriptor_cap":0,"queue_overflow":0,"no_memory":0}},)j"
      R"j("native_hook":{"state":"unknown"},"userns":{"unprivileged":B}})j"
      "\n");
}

// A log that no longer verifies is a fact of the posture: the view still answers, and says so.
TEST_F(StatusJson, ABrokenChainIsReportedNotFatal) {
  std::string log = testing::read_file(data_ + "/events.log");
  log.replace(log.find("/opt/b"), 6, "/opt/c");
  write_file(data_ + "/events.log", log);
  const std::string out = run(true);
  EXPECT_THAT(out, ::testing::HasSubstr(R"("records":null,"retained":null,"verified":false,)"
                                        R"("error":"event log DATA/events.log does not verify: )"
                                        R"(hash mismatch at seq 2)"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"("queue_timeout":1,"deadline":0,)"));
  // The text view neither verifies nor counts: it is what it was.
  EXPECT_THAT(run(false), ::testing::Not(::testing::HasSubstr("verif")));
}

}  // namespace
}  // namespace tervak::ctl
