// Reading the records back from their JSON form: the report batches a spool holds and the events
// the event log carries. The agent itself only writes these records; the operator's tool reads
// them with this code, so what it shows is exactly what the agent wrote and nothing a hand-made
// file could slip past the agent's own format.
//
// Reading is strict and is the inverse of serialize.h: the members the writer produces and no
// others, each at most once, of the writer's types and ranges, enumerations by their serialized
// names, texts valid UTF-8 (JSON text that is not UTF-8 does not parse). Member order is not
// checked. For every record the writer produced, serialising what was read gives the same bytes.
//
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "records/event.h"
#include "records/report_batch.h"

namespace tervak::records {

// Nesting deeper than this is refused; the records themselves never go beyond four levels.
inline constexpr size_t kMaxRecordDepth = 16;

// A ReportBatch as a spool file holds it (either layout). Errors (kInvalidData) name the member
// at fault ("candidates[3].count: expected an unsigned 64-bit integer") or the parser's syntax
// error with its byte offset; a batch whose `proto` is not kReportProto is refused as
// "unsupported report format {proto}".
Result<ReportBatch> parse_report_batch(std::string_view text);

// One EnforcementEvent, as the `event` member of a log record holds it.
Result<EnforcementEvent> parse_event(std::string_view text);

}  // namespace tervak::records
