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
  bool operator==(const EnforcementEvent&) const = default;
};

}  // namespace tervak::records
