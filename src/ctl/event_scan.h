// A fast reader of the events a log record carries, for commands that read every verdict of a
// large log (`events --summary`). It accepts exactly the form records::parse_event accepts from
// the writer (the writer's members, each at most once, of the writer's types and names, strict
// JSON, UTF-8 text) and builds the same EnforcementEvent, without the document tree that reader
// builds first. Its only shortfall is the error: it says no more than that the text is not in
// that form, so a caller that must say why calls parse_event on what this refuses.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "records/event.h"

namespace tervak::ctl {

// The event, or none when `text` is not one in the writer's form. `into` is overwritten (its
// strings keep their capacity, so a caller reading many events allocates little).
bool scan_event(std::string_view text, records::EnforcementEvent& into);

}  // namespace tervak::ctl
