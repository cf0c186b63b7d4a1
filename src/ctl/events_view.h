// How `events` shows verified log records: the filters an operator gives and the two output
// forms, one readable line per verdict or one JSON object per line for a log shipper. Pure;
// the command does the verified reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/policy.h"
#include "ctl/user_names.h"
#include "eventlog/log_format.h"
#include "records/event.h"

namespace tervak::ctl {

struct EventFilter {
  std::optional<int64_t> since;
  std::optional<int64_t> until;
  std::optional<core::Decision> decision;
  std::optional<std::string> path_glob;  // see path_selects
  // Whether the agent acted on the verdict (the record's `enforced`): a deny that was not is a
  // would-deny of a dry run, and blocked nothing.
  std::optional<bool> enforced;
  // Only execs this user ran: the record's process has it as its real or its login user.
  std::optional<uint32_t> uid;

  bool selects_checkpoints() const { return !decision && !path_glob && !enforced && !uid; }
  bool selects(const records::EnforcementEvent& e) const;
  bool selects_time(int64_t t) const { return (!since || t >= *since) && (!until || t <= *until); }
};

// Whether --path `pattern` selects `path`. A pattern with a '/' matches the whole path as policy
// path rules match (core::glob_match); one without matches when any single component of the
// path does ("newtool", "tool-*.sh", and "Downloads" for "/home/u/Downloads/x").
bool path_selects(std::string_view pattern, std::string_view path);

// The readable lines write every text a record carries through core/text_escape.h: the path,
// rule id and publisher quoted (core::quoted), the rest bare (core::escaped), so no name can
// move the cursor, turn the line around or pass itself off as another line.
//
// One readable line (with its line feed):
//   "2023-11-14 22:13:20 UTC (1700000000)  #12  deny  exec /tmp/x  by rule \"no-tmp\"
//    (deny_rule)  mode audit, policy v3, not enforced  sha256 ab12..."
// A live exec's record goes on with who ran it: "  user alice (1000)  login bob (1001)  pid 42
// of \"/usr/bin/bash\"" (the login only when it differs; names from `names`, ids alone without).
std::string event_line(uint64_t seq, const records::EnforcementEvent& e,
                       UserNames* names = nullptr);
// A checkpoint record: the archives before `cp.seq` were pruned.
std::string checkpoint_line(uint64_t seq, const eventlog::Checkpoint& cp);
// A record whose event the records reader does not know; the chain still verified it.
std::string unreadable_line(uint64_t seq, std::string_view why);

// {"seq":12,"hash":"<hex>","event":<the event's bytes exactly as logged>} and a line feed.
std::string json_line(const eventlog::Record& record);

}  // namespace tervak::ctl
