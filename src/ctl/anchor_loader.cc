#include "ctl/commands.h"

namespace tervak::ctl {

// Placeholder until the agent's trust-directory loader is available to link against.
AnchorLoader default_anchor_loader() {
  return [](const std::string&) -> Result<core::TrustAnchors> {
    return fail("trust-directory loading is not available in this build");
  };
}

}  // namespace tervak::ctl
