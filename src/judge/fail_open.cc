/*
 * Finds an event's token in kFailOpenTokens by comparing text: "deadline" gives index 1, while
 * "mapped" gives none.
 */
#include "judge/fail_open.h"

namespace tervak::judge {

std::optional<size_t> fail_open_index(const records::EnforcementEvent& event) {
  if (!event.image || !event.image->unidentified) return std::nullopt;
  const std::string_view token = *event.image->unidentified;
  for (size_t i = 0; i < kFailOpenTokens.size(); ++i) {
    if (kFailOpenTokens[i] == token) return i;
  }
  return std::nullopt;
}

}  // namespace tervak::judge
