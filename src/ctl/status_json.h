// `tervak-ctl status --json`: the posture the text view shows, as one JSON object for the
// configuration-management role and the monitoring that read it. Member names are stable: a new
// fact is a new member, never a renamed one, and a fact this build cannot know yet is a member
// whose value says "unknown". The members (README "What is this host enforcing?"):
//
//   {"format":1, "agent_version":"..", "backend":"..",
//    "agent":{"state":"running|not_running|unknown","pid":N|null,"command":"enforce|watch"|null,
//             "observe":B|null,"os_allow":B|null,"started_at":T|null,"stale_pid":N|null,
//             "locked_by":N|null},
//    "mode":"enforce|audit|observe"|null,
//    "policy":{"state":"active|rejected|lost|none","id":"..","version":N,"mode":"..",
//              "default":"allow|deny","rules":N,"expired":B,"rejected":".."|null},
//    "update":null|{"package_id":"..","version":N,"agent_version":"..","os":"..","arch":"..",
//                   "not_before":T|null,"not_after":T|null},
//    "view":{"data":"..","at":T,"inbox":".."|null},
//    "inbox":null|{"entries":[{"name":"..","fate":"..","version":N|null,"reason":".."|null}],
//                  "error":".."|null},
//    "floors":{"policy":N,"package":N,"time":T,
//              "signers":[{"kind":"policy|package","version":N,"key_id":"..","scope":".."|null}],
//              "unattributed":[{"kind":"..","version":N}]},
//    "log":{"high_water":N,"records":N|null,"retained":N|null,"verified":B,"error":".."|null,
//           "segments":[{"name":"..","bytes":N,"before_seq":N|null,"active":B}],
//           "base":null|{"seq":N,"head":"..","pruned_at":T}},
//    "fail_opens":{"total":N,"by_token":{"queue_timeout":N,..}},
//    "native_hook":{"state":"unknown"},
//    "userns":{"unprivileged":B|null}}
//
// `mode` is the effective one: "observe" when the agent runs with --observe, else the policy's.
// `log.records` is the chain's length (records ever appended); `fail_opens` counts the retained
// verified records by token (judge/fail_open.h). Pure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/trust.h"
#include "ctl/inbox_view.h"
#include "eventlog/log_format.h"
#include "judge/fail_open.h"
#include "state/active.h"
#include "state/agent_runtime.h"
#include "state/persist_state.h"

namespace tervak::ctl {

// One file of the log as status lists it.
struct LogFile {
  std::string name;
  uint64_t bytes = 0;
  std::optional<uint64_t> before_seq;  // archives: the seq of the first record not in it
};

// What a walk of the log found: its length and the fail-opens among the retained records, or
// the error that stopped it (counts then cover the records before the break).
struct LogTally {
  std::optional<uint64_t> next_seq;
  uint64_t retained = 0;
  judge::FailOpenCounts fail_opens{};
  std::optional<std::string> error;
};

struct StatusFacts {
  const state::Active* active = nullptr;
  const state::PersistState* state = nullptr;
  const core::TrustAnchors* anchors = nullptr;
  uint64_t policy_floor = 0;
  uint64_t package_floor = 0;
  std::optional<pid_t> holder = {};
  std::optional<state::AgentRuntime> runtime = {};
  std::string data = {};
  std::optional<std::string> inbox = {};
  std::vector<InboxEntry> inbox_entries = {};
  std::optional<std::string> inbox_error = {};  // the inbox could not be listed
  std::vector<LogFile> log_files = {};
  std::optional<eventlog::Checkpoint> base = {};
  LogTally tally = {};
  std::optional<bool> userns = {};
};

// The object, compact, and a line feed.
std::string status_json(const StatusFacts& facts);

}  // namespace tervak::ctl
