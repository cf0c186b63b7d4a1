// Helpers shared by the event log tests: an independent reading of a log directory (it parses
// the fixed line layout by hand and recomputes every hash with OpenSSL's SHA256, sharing no code
// with the writer), and a file system that fails on request.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace tervak::eventlog::testing {

// SHA-256(prev bytes || seq little-endian || event) as lower-case hex, computed here.
std::string expected_hash_hex(const std::string& prev_hex, uint64_t seq, const std::string& event);

struct LoggedRecord {
  uint64_t seq;
  std::string prev;
  std::string hash;
  std::string event;
};

// Every record of the log in `dir` (archives in number order, then events.log), after checking
// that seqs run from 0 without a gap, each `prev` is the previous `hash` (zeros first) and each
// hash recomputes. Blank lines are skipped; a last line without a line feed in the active file
// is ignored. Any fault is a test failure (ADD_FAILURE) naming the file and line.
std::vector<LoggedRecord> read_whole_chain(const std::string& dir);

// A ready-made event text of about `size` bytes, distinct for each `n`.
std::string sample_event(uint64_t n, size_t size = 120);

// Fails selected calls with the given errno; everything else reaches the real file system.
class FaultFs : public platform::ForwardingFs {
 public:
  FaultFs() : ForwardingFs(platform::real_fs()) {}

  // Writes pass until this many more bytes have been written, then the next write writes only
  // up to that limit and the one after fails (a disk that fills mid-line).
  std::optional<size_t> write_budget;
  int write_errno = ENOSPC;
  bool fail_fdatasync = false;
  bool fail_ftruncate = false;
  bool fail_rename = false;
  int fdatasync_calls = 0;
  int dir_fsyncs = 0;

  Result<size_t> write(int fd, std::span<const std::byte> buf) override;
  Result<void> fdatasync(int fd) override;
  Result<void> fsync(int fd) override;
  Result<void> ftruncate(int fd, off_t length) override;
  Result<void> sys_rename(const std::string& from, const std::string& to) override;
};

}  // namespace tervak::eventlog::testing
