// The `inbox` lines of `tervak-ctl status --inbox`: every name found in the inbox with what the
// agent makes of it: a bundle adopted, already in force or refused (with the refresh's reason),
// its own report spool, or a name it never reads. Pure function.
#pragma once

#include <string>
#include <vector>

#include "state/active.h"

namespace tervak::ctl {

// One line per name, in byte order, for the inbox listing `names` weighed into `active` (a
// refresh of that inbox). Names are written quoted and escaped (core::quoted) when they hold
// anything but printable ASCII other than '"' and '\'; a refusal's reason is escaped bare
// (core::escaped). An empty inbox is one line saying so.
std::string inbox_lines(std::vector<std::string> names, const state::Active& active);

}  // namespace tervak::ctl
