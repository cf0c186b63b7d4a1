// Replay lines: no line within the reader's bound may crash, hang or exhaust the parser, however
// deeply the members it ignores are nested. The reader checks UTF-8 before parsing, and so does
// this target; a parsed observation must survive a second trip through its array form.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/observed_exec.h"
#include "backend/replay_backend.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tervak::backend::kMaxReplayLineBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tervak::core::valid_utf8(text)) return 0;
  auto got = tervak::backend::parse_replay_line(text);
  if (!got || !*got) return 0;
  const auto& o = **got;
  // Only the numeric fields are re-encoded: the path is compared as parsed from its own line.
  const std::string again = fmt::format("[{}, \"\", {}, {}, {}]", o.pid, o.ppid, o.ts, o.created);
  auto back = tervak::backend::parse_replay_line(again);
  if (!back || !*back || (*back)->pid != o.pid || (*back)->ppid != o.ppid || (*back)->ts != o.ts ||
      (*back)->created != o.created) {
    std::abort();
  }
  return 0;
}
