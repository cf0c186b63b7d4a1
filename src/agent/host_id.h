// The host identifier: a short name the operator or installer provisions in `<data>/host_id`
// and that reports carry. The agent only reads it, never writes it.
#pragma once

#include <cstddef>
#include <string>

namespace tervak::agent {

inline constexpr char kStandaloneHostId[] = "standalone";
inline constexpr size_t kMaxHostIdChars = 64;

// The identifier from `<data>/host_id`: its characters A-Z, a-z, 0-9, '.', '_' and '-' in order
// (every other character dropped), at most the first 64 of them. A file that is absent,
// unreadable or not UTF-8 counts as empty; nothing kept gives "standalone". Never fails.
std::string host_id(const std::string& data);

}  // namespace tervak::agent
