// Where tervak-ctl finds the agent's data directory when the operator names none: the
// directory the package installs, when it exists on this host. Every command that reads a
// data directory (events, status, explain, learn, allow) takes its --data default from here,
// so they agree on it; when the directory does not exist, --data stays required.
#pragma once

#include <optional>
#include <string>

#include "platform/fs.h"

namespace tervak::ctl {

inline constexpr char kDefaultDataDir[] = "/var/lib/tervak";

// `dir` when something exists at that path, none otherwise. The path is not followed: a link
// there counts as existing, and the command's own open (open_agent_dir) then refuses it with
// its reason rather than "--data is required" hiding it.
std::optional<std::string> existing_data_dir(platform::Fs& fs,
                                             const std::string& dir = kDefaultDataDir);

}  // namespace tervak::ctl
