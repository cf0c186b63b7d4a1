/*
 * Maps policy versions to fixed-width file names and back, and uses that mapping to write, list,
 * prune and read the recorded envelopes. Recording writes the new file first, then lists the
 * directory and removes the lowest versions beyond the limit. No separate index is kept: the
 * directory listing alone tells which versions exist.
 */
#include "state/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tervak::state {

namespace {

constexpr std::string_view kPrefix = "policy.history.";
constexpr std::string_view kSuffix = ".tvk";
// The largest uint64_t, 18446744073709551615, has exactly 20 digits, so no version widens the
// name.
constexpr size_t kDigits = 20;

}  // namespace

std::string policy_history_name(uint64_t version) {
  return fmt::format("{}{:0{}}{}", kPrefix, version, kDigits, kSuffix);
}

std::optional<uint64_t> policy_history_version(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), kDigits);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Twenty digits can still overflow: 99999999999999999999 fails here and the name counts as
  // foreign.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Result<std::vector<uint64_t>> policy_history_versions(const Store& store) {
  TERVAK_ASSIGN_OR_RETURN(const auto names, store.list_files());
  std::vector<uint64_t> out;
  for (const std::string& n : names) {
    if (auto v = policy_history_version(n)) out.push_back(*v);
  }
  std::ranges::sort(out);
  return out;
}

Result<void> record_adopted_policy(Store& store, uint64_t version, std::span<const uint8_t> bytes) {
  TERVAK_TRY(store.write_file(policy_history_name(version), bytes));
  TERVAK_ASSIGN_OR_RETURN(const auto versions, policy_history_versions(store));
  // The file just written counts too. With versions 1 to 7 and 5 kept, 1 and 2 are removed.
  if (versions.size() <= kPolicyHistoryKept) return {};
  // The oldest first; the first failure ends the pruning, which the next adoption resumes.
  for (size_t i = 0; i + kPolicyHistoryKept < versions.size(); ++i) {
    TERVAK_TRY(store.remove_file(policy_history_name(versions[i])));
  }
  return {};
}

Result<std::vector<uint8_t>> read_policy_history(const Store& store, uint64_t version) {
  return store.read_file(policy_history_name(version));
}

}  // namespace tervak::state
