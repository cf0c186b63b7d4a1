#include "ctl/inbox_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "connector/local_connector.h"
#include "core/policy.h"
#include "core/text_escape.h"

namespace tervak::ctl {

namespace {

using connector::InboxName;
using core::DocKind;
using Fate = state::InboxOutcome::Fate;

// A name from the hostile inbox as it may be printed: as is when plain, quoted and escaped
// otherwise, so no name can move the cursor, turn its line around or pass itself off as a line
// of its own.
std::string shown_name(const std::string& name) {
  const bool plain = std::ranges::all_of(
      name, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  return plain ? name : core::quoted(name);
}

void bundle_fate(const state::InboxOutcome& o, InboxEntry& e) {
  switch (o.fate) {
    case Fate::kAdopted:
      e.fate = "adopted";
      e.version = o.version;
      e.what = fmt::format("adopted v{} (verified and newer than the copy in force)", o.version);
      return;
    case Fate::kInForce:
      e.fate = "in_force";
      e.version = o.version;
      e.what = fmt::format("in force v{} (the document the agent holds)", o.version);
      return;
    case Fate::kRefused:
      e.fate = "rejected";
      e.reason = o.reason;
      e.what = fmt::format("rejected ({})", core::escaped(o.reason));
      return;
    case Fate::kAbsent:
      break;
  }
  // Listed but not read by the refresh: gone between the listing and the read.
  e.fate = "not_read";
  e.what = "not read (gone before it was weighed)";
}

}  // namespace

std::vector<InboxEntry> inbox_entries(std::vector<std::string> names, const state::Active& active) {
  std::ranges::sort(names);
  std::vector<InboxEntry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    InboxEntry e;
    switch (connector::classify_inbox_name(name)) {
      case InboxName::kBundle: {
        const bool policy = name == connector::bundle_file_name(DocKind::kPolicy);
        bundle_fate(active.inbox[policy ? 0 : 1], e);
        break;
      }
      case InboxName::kSpool:
        e.fate = "spool";
        e.what = "the agent's report spool (not a bundle)";
        break;
      case InboxName::kHidden:
        e.fate = "hidden";
        e.what = "ignored (hidden name: a delivery not yet renamed into place)";
        break;
      case InboxName::kUnread:
        e.fate = "unread";
        e.what = fmt::format("ignored (not a bundle name the agent reads: {})",
                             connector::bundle_names_read());
        break;
    }
    e.name = std::move(name);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string inbox_lines(std::vector<std::string> names, const state::Active& active) {
  constexpr std::string_view kLabel = "inbox          : ";
  if (names.empty()) return fmt::format("{}empty\n", kLabel);
  std::string out;
  for (const InboxEntry& e : inbox_entries(std::move(names), active)) {
    out += fmt::format("{}{}: {}\n", kLabel, shown_name(e.name), e.what);
  }
  return out;
}

}  // namespace tervak::ctl
