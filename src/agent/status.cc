/*
 * Renders the context through format_status and flushes at once, so the posture is out before the
 * caller's next step.
 */
#include "agent/status.h"

#include <iostream>

#include "state/status_text.h"

namespace tervak::agent {

void print_status(const Ctx& ctx, std::ostream& out) {
  out << state::format_status(ctx.active, ctx.store.floor(core::DocKind::kPolicy), ctx.egresses);
  out.flush();
}

void print_status(const Ctx& ctx) { print_status(ctx, std::cout); }

}  // namespace tervak::agent
