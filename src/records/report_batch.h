// A batch of reports handed to a connector: verdicts and learn candidates. Plain values that own
// their text and their elements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/policy.h"
#include "records/event.h"

namespace tervak::records {

// The report format version this agent writes.
inline constexpr uint16_t kReportProto = 1;

// Aggregated sightings of one subject with the decision the policy would make for it. Members
// in their serialised order.
struct CandidateObservation {
  SubjectRef subject;
  core::Surface surface = core::Surface::kExec;
  int64_t first_seen = 0;  // Unix seconds of the first sighting
  int64_t last_seen = 0;   // Unix seconds of the latest sighting
  uint64_t count = 0;      // sightings aggregated into this record
  core::Decision would_be = core::Decision::kAllow;
  bool operator==(const CandidateObservation&) const = default;
};

// Members in their serialised order.
struct ReportBatch {
  uint16_t proto = kReportProto;
  std::string host_id;
  std::string agent_version = core::kAgentVersion;
  int64_t sent_at = 0;  // Unix seconds when the batch was assembled
  uint64_t active_policy_version = 0;
  std::vector<EnforcementEvent> events;
  std::vector<CandidateObservation> candidates;
  bool operator==(const ReportBatch&) const = default;
};

}  // namespace tervak::records
