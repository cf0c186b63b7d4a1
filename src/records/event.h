// The record of one verdict about a program start, as written to the event log (compactly) and
// to the report spool (inside a ReportBatch). Plain values: they own their text, are built,
// serialised and dropped, and nothing refers back into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.h"
#include "core/policy.h"

namespace tervak::records {

// The program that was judged.
struct SubjectRef {
  std::string path;                       // the path the verdict was reached for
  std::optional<std::string> sha256_hex;  // 64 lower-case hex digits of the contents
  std::optional<std::string> publisher;   // code-signing publisher name
  bool operator==(const SubjectRef&) const = default;
};

// What was known about the executable file at the time of the verdict. The agent's producers
// set only `gone` and `unidentified`; the other members belong to the record form.
struct ImageEvidence {
  std::optional<std::string> file_id;       // identity of the file as the backend saw it
  std::optional<int64_t> mtime_ns;          // modification time, ns since the Unix epoch
  bool gone = false;                        // the file no longer existed when it was identified
  std::optional<std::string> unidentified;  // short token naming why it was not identified
  bool replaced = false;  // the file on disk differs from the image that was started
  bool operator==(const ImageEvidence&) const = default;
};

// Who started the program: the process as the kernel showed it while its exec waited for the
// answer (a held exec cannot end, so its pid names it alone). Only live execs carry one; user
// names are never looked up on the way here, only by whoever shows the record.
struct ProcessRef {
  int64_t pid = 0;
  uint32_t uid = 0;                   // the real user id
  std::optional<uint32_t> login_uid;  // the user who logged in (through su and sudo), when set
  std::optional<int64_t> ppid;        // the parent, when it could be told apart from a reused pid
  std::optional<std::string> parent_exe;  // the parent's executable, as its /proc link names it
  bool operator==(const ProcessRef&) const = default;
};

// Members in their serialised order.
struct EnforcementEvent {
  int64_t ts = 0;  // wall-clock Unix seconds of the verdict
  core::Surface surface = core::Surface::kExec;
  SubjectRef subject;
  core::Decision decision = core::Decision::kAllow;
  bool enforced = false;  // whether the backend acted on the decision
  core::Reason reason = core::Reason::kDenyRule;
  std::optional<std::string> rule_id;  // the matching rule, for rule-based reasons
  core::Mode mode = core::Mode::kObserve;
  uint64_t policy_version = 0;
  std::optional<ImageEvidence> image;
  // Absent from every record of eval, run and watch, so their lines (and hashes) stay as they
  // are.
  std::optional<ProcessRef> process;
  bool operator==(const EnforcementEvent&) const = default;
};

}  // namespace tervak::records
