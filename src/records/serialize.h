// The JSON form of the records. Every writer follows the same rules in both layouts: members in
// declaration order, empty optionals omitted (no key, no null), `gone` and `replaced` written
// only when true, `enforced` always, enumerations as their lower-case serialized names.
//
// Serialising is a pure function of the record: the same record always yields the same bytes,
// which the event log relies on when it hashes an event and then writes it a second time.
#pragma once

#include <string>

#include "records/event.h"
#include "records/json_writer.h"
#include "records/report_batch.h"

namespace tervak::records {

// Each writes one JSON object as the next value of `w`.
void write_json(JsonWriter& w, const SubjectRef& subject);
void write_json(JsonWriter& w, const ImageEvidence& image);
void write_json(JsonWriter& w, const ProcessRef& process);
void write_json(JsonWriter& w, const EnforcementEvent& event);
void write_json(JsonWriter& w, const CandidateObservation& candidate);
void write_json(JsonWriter& w, const ReportBatch& batch);

// The event log's form of an event: one line of compact JSON, without a line feed.
std::string to_compact_json(const EnforcementEvent& event);
// The report spool's form of a batch: pretty JSON without a trailing newline.
std::string to_pretty_json(const ReportBatch& batch);

}  // namespace tervak::records
