// The `inbox` lines of `tervak-ctl status --inbox`: every name found in the inbox with what the
// agent makes of it: a bundle adopted, already in force or refused (with the refresh's reason),
// its own report spool, or a name it never reads. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/active.h"

namespace tervak::ctl {

// One name of the inbox with what the refresh made of it. `what` is the fate as words (the text
// after the name on its line); `fate` the same as a stable token: "adopted", "in_force",
// "rejected", "not_read" (a bundle gone before it was weighed), "spool", "hidden", "unread".
struct InboxEntry {
  std::string name;  // as listed, unescaped
  std::string_view fate;
  uint64_t version = 0;  // adopted, in_force
  std::string reason;    // rejected: the refresh's own reason
  std::string what;
};

// The entries for the inbox listing `names` weighed into `active` (a refresh of that inbox), in
// byte order of their names.
std::vector<InboxEntry> inbox_entries(std::vector<std::string> names, const state::Active& active);

// One line per entry. Names are written quoted and escaped (core::quoted) when they hold
// anything but printable ASCII other than '"' and '\'; a refusal's reason is escaped bare
// (core::escaped). An empty inbox is one line saying so.
std::string inbox_lines(std::vector<std::string> names, const state::Active& active);

}  // namespace tervak::ctl
