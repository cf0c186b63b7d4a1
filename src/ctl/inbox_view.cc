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

std::string bundle_fate(const state::InboxOutcome& o) {
  switch (o.fate) {
    case Fate::kAdopted:
      return fmt::format("adopted v{} (verified and newer than the copy in force)", o.version);
    case Fate::kInForce:
      return fmt::format("in force v{} (the document the agent holds)", o.version);
    case Fate::kRefused:
      return fmt::format("rejected ({})", core::escaped(o.reason));
    case Fate::kAbsent:
      break;
  }
  // Listed but not read by the refresh: gone between the listing and the read.
  return "not read (gone before it was weighed)";
}

}  // namespace

std::string inbox_lines(std::vector<std::string> names, const state::Active& active) {
  constexpr std::string_view kLabel = "inbox          : ";
  if (names.empty()) return fmt::format("{}empty\n", kLabel);
  std::ranges::sort(names);
  std::string out;
  for (const std::string& name : names) {
    std::string what;
    switch (connector::classify_inbox_name(name)) {
      case InboxName::kBundle: {
        const bool policy = name == connector::bundle_file_name(DocKind::kPolicy);
        what = bundle_fate(active.inbox[policy ? 0 : 1]);
        break;
      }
      case InboxName::kSpool:
        what = "the agent's report spool (not a bundle)";
        break;
      case InboxName::kHidden:
        what = "ignored (hidden name: a delivery not yet renamed into place)";
        break;
      case InboxName::kUnread:
        what = fmt::format("ignored (not a bundle name the agent reads: {})",
                           connector::bundle_names_read());
        break;
    }
    out += fmt::format("{}{}: {}\n", kLabel, shown_name(name), what);
  }
  return out;
}

}  // namespace tervak::ctl
