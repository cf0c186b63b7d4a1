// What the agent keeps in the kernel hook of native code, and what the hook tells it: the one
// narrow interface between the hook's maps and ring buffer (bpf_hook.h) and the agent's judgement
// of what was reported (enforce/native_code.h), so the judgement is tested through a fake.
//
// The hook decides in the kernel, from these maps alone, whether a file may be mapped executable;
// it never waits for the agent. What it refused (or, while nothing is enforced, would have
// refused) it reports; the agent judges the report and, when the policy allows the file, puts it
// in the allowed map, so the next mapping of the same contents passes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace tervak::hook {

// A device in the kernel's encoding (major << 20 | minor), as a superblock holds it.
uint64_t kernel_dev(dev_t st_dev);

// A file by identity, its device in the kernel's encoding.
struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileKey&) const = default;
  auto operator<=>(const FileKey&) const = default;
};

// What every rewrite of a file moves: its size and its modification and status-change times.
// The status-change time is read with a query (stat), so on a kernel with fine-grained
// timestamps the next change takes a distinct one even within the same clock tick.
struct Stamp {
  int64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const struct stat& st);
FileKey key_of(const struct stat& st);

// What a superblock is to the hook (hook_abi.h's tervak_sb_flags).
enum class Superblock : uint32_t {
  // Marked, its files' owners vouched for: root-owned files no group or other may write run.
  kVouched = 3,
  // Marked, owners not vouched for (a file system a user serves): only files judged allowed run.
  kMarkedOnly = 1,
};

enum class ReportKind { kMmap, kMprotect, kExec };
enum class ReportWhy {
  kUnjudged,  // neither vouched for by its owner nor judged allowed with this stamp
  kUnmarked,  // on a file system the agent has not marked
  kWriter,    // judged allowed, but a writer holds it open
};

// One refused (or would-be refused) start of native code.
struct Report {
  FileKey file;
  Stamp stamp;
  pid_t pid = 0;  // in the agent's pid namespace
  uid_t uid = 0;
  ReportKind kind = ReportKind::kMmap;
  ReportWhy why = ReportWhy::kUnjudged;
  bool refused = false;  // the kernel refused it (false: allowed only because nothing enforced)
  std::optional<std::string> path;  // as the process saw it; absent when the kernel gave none
};

// The hook's maps and reports. Used from one thread at a time (the agent's native-code thread).
class NativeCodeMaps {
 public:
  virtual ~NativeCodeMaps() = default;
  // Refuse what is not vouched for (true), or allow everything and report (false).
  virtual Result<void> set_enforcing(bool enforcing) = 0;
  virtual Result<void> mark(uint64_t dev, Superblock what) = 0;
  virtual Result<void> unmark(uint64_t dev) = 0;
  // The file may be mapped executable while its stamp is `stamp`.
  virtual Result<void> allow(const FileKey& file, const Stamp& stamp) = 0;
  virtual Result<void> forget(const FileKey& file) = 0;
  // The exec listener's group no longer asks about the file (an ignore mark): the hook checks
  // each start of it in the listener's place, against the owner, mode and `stamp` vouched for.
  // Unlike the other calls, these two may come from any thread.
  virtual Result<void> vouch_unasked(const FileKey& file, const Stamp& stamp) = 0;
  virtual Result<void> forget_unasked(const FileKey& file) = 0;
  // Hands every report waiting (up to `timeout_ms` for the first) to `sink`; returns how many.
  virtual Result<size_t> poll(int timeout_ms, const std::function<void(const Report&)>& sink) = 0;
  // Reports the kernel had no room for since the start.
  virtual uint64_t lost() = 0;
};

}  // namespace tervak::hook
