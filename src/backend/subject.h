// The subject of an event, as the observation pipeline and the exec decision path record it.
#pragma once

#include <optional>
#include <string_view>

#include "records/event.h"

namespace tervak::backend {

// The three values copied into owned text as they are, nothing checked or normalised.
records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher);

}  // namespace tervak::backend
