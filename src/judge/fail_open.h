// The answers the agent gives without a judgement (it fails open rather than hold the host), as
// counted by every reader that reports them: `tervak-ctl status --json`, the agent's metrics
// file, `tervak-ctl fleet summary`. A record is one when its `image.unidentified` carries one of
// these tokens; `user_served` is not among them (that file was judged, by its path). Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "judge/event.h"
#include "records/event.h"

namespace tervak::judge {

// In the order every report lists them; a reader shows every one, counted or not, so that a
// consumer's member names never depend on what happened.
inline constexpr std::array<std::string_view, 7> kFailOpenTokens = {
    kTokenQueueTimeout,  kTokenDeadline,      kTokenStopping, kTokenUnjudgeable,
    kTokenDescriptorCap, kTokenQueueOverflow, kTokenNoMemory,
};

using FailOpenCounts = std::array<uint64_t, kFailOpenTokens.size()>;

// The index in kFailOpenTokens of `event`'s token, or none when the event is a judged verdict.
std::optional<size_t> fail_open_index(const records::EnforcementEvent& event);

}  // namespace tervak::judge
