// The policy document: the signed statement of what may run, as decoded from its CBOR payload.
// A PolicyDoc owns its rules and strings; it is immutable once validated and may be shared
// read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
// Rule ids and policy ids are shown quoted (core::quoted) wherever a policy is.
#include "core/text_escape.h"

namespace tervak::core {

// Ordered: observe < audit < enforce (an anchor's ceiling is compared against a policy's mode).
enum class Mode : uint8_t { kObserve = 0, kAudit = 1, kEnforce = 2 };
// A mode's name in the signed formats (a policy's "mode", a key's "max_mode"), indexed by value.
inline constexpr std::string_view kModeWireNames[] = {"observe", "audit", "enforce"};
enum class Decision : uint8_t { kAllow, kDeny };
enum class Surface : uint8_t { kExec, kWrite, kBoth };

// Display names ("Observe", "Allow", "Exec"): what diagnostics, status and errors print.
std::string_view display_name(Mode m);
std::string_view display_name(Decision d);
std::string_view display_name(Surface s);
// Serialized names ("observe", "allow", "exec"): the CBOR and JSON forms.
std::string_view serialized_name(Mode m);
std::string_view serialized_name(Decision d);
std::string_view serialized_name(Surface s);
std::optional<Mode> parse_mode(std::string_view serialized);
std::optional<Decision> parse_decision(std::string_view serialized);
std::optional<Surface> parse_surface_name(std::string_view serialized);

using Sha256 = std::array<uint8_t, 32>;

struct MatchHash {
  Sha256 digest;
  bool operator==(const MatchHash&) const = default;
};
struct MatchPublisher {
  std::string publisher;
  bool operator==(const MatchPublisher&) const = default;
};
struct MatchPath {
  std::string pattern;
  bool operator==(const MatchPath&) const = default;
};
struct MatchAny {
  bool operator==(const MatchAny&) const = default;
};
// Exactly one of hash, publisher, path or any.
using Match = std::variant<MatchHash, MatchPublisher, MatchPath, MatchAny>;

struct Rule {
  std::string id;
  Decision action = Decision::kDeny;
  Match match = MatchAny{};
  Surface surface = Surface::kExec;
  int32_t priority = 0;
  bool operator==(const Rule&) const = default;
};

struct PolicyDoc {
  uint16_t schema = 1;
  std::string policy_id;
  uint64_t version = 0;
  int64_t issued_at = 0;
  std::optional<int64_t> not_after;
  Mode mode = Mode::kObserve;
  Decision default_decision = Decision::kDeny;
  std::vector<Rule> rules;  // document order matters for tie-breaks
  bool operator==(const PolicyDoc&) const = default;
};

// Structural limits checked after decoding.
inline constexpr size_t kMaxRules = 100000;
inline constexpr size_t kMaxPublisherBytes = 1024;
inline constexpr size_t kMaxPatternBytes = 1024;
inline constexpr size_t kMaxWildcardRuns = 16;

// Checks the structural limits in order and stops at the first failure. The error's message is
// the text the malformed-document error carries ("policy has 100001 rules (max 100000)",
// "rule \"r1\": path pattern is 2048 bytes (max 1024)").
Result<void> validate(const PolicyDoc& doc);

// The number of maximal runs of consecutive '*' in a pattern.
size_t wildcard_runs(std::string_view pattern);

}  // namespace tervak::core
