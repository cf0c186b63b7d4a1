// Whether ordinary accounts may create user namespaces here. Inside one, an account can mount a
// file system of its own that appears in no mount table the agent reads, so execs from it are
// seen by no fanotify mark.
#pragma once

#include <optional>

namespace tervak::platform {

// True when enabled, false when a sysctl closes it (kernel.unprivileged_userns_clone=0, or
// user.max_user_namespaces=0), nullopt when neither setting can be read.
std::optional<bool> unprivileged_userns_enabled();

}  // namespace tervak::platform
