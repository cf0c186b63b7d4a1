#include "ctl/commands.h"
#include "state/anchors.h"

namespace tervak::ctl {

// The agent's loader over the directory alone: TERVAK_ANCHORS is not consulted, so a verdict
// never depends on the operator's environment.
AnchorLoader default_anchor_loader() {
  return [](const std::string& trust_dir) { return state::load_anchors(trust_dir, nullptr); };
}

}  // namespace tervak::ctl
