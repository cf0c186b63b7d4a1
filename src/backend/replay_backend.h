// The replay backend: reads a captured stream of observations from a JSON Lines file (one
// ObservedExec per line, see observed_exec.h) and feeds each to the pipeline.
//
// The file may be hostile: it is opened without following a symbolic link and without blocking,
// must be a regular file, and no more than kMaxReplayLineBytes + 1 bytes of a line are ever
// held, however long the line or the file. Lines that cannot be used are skipped with a WARN
// naming their number (every line counts, empty ones included):
//   "skipping oversized replay line"   longer than kMaxReplayLineBytes with its line feed; the
//                                      rest of it, up to its line feed, is discarded unread
//   "skipping non-UTF-8 replay line"
//   "skipping malformed replay line"   with the reader's description as `error`
#pragma once

#include <cstddef>
#include <string>

#include "backend/backend.h"
#include "platform/fs.h"

namespace tervak::backend {

inline constexpr char kReplayLogTarget[] = "tervak_enforcer::backend";
// The longest usable line, counting its line feed.
inline constexpr size_t kMaxReplayLineBytes = 65536;
// The read buffer's size.
inline constexpr size_t kReplayBufferBytes = 8192;

class ReplayBackend final : public EnforcementBackend {
 public:
  // `fs` must outlive the backend.
  explicit ReplayBackend(std::string path, platform::Fs& fs = platform::real_fs())
      : path_(std::move(path)), fs_(&fs) {}

  std::string name() const override { return "replay"; }
  bool available() const override { return false; }
  // Errors: "replay file {path} not found" when it is absent, before any line is read; the
  // opener's error for a link, a non-regular file or another open failure; a read error under
  // "read replay record {n}", n being the number of the line being read.
  Result<void> observe(const Pipeline& pipeline) override;

 private:
  std::string path_;
  platform::Fs* fs_;
};

}  // namespace tervak::backend
