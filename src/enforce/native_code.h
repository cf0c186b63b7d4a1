// The agent's side of the kernel hook of native code (hook/maps.h): what it does with what the
// hook reported, and how it keeps the hook's maps in line with the run.
//
// The hook decides in the kernel and never waits: a file no owner vouches for runs only once the
// agent has judged it allowed. So the first mapping of a library the policy allows, but the agent
// has not yet seen, is refused; the agent judges the report (the file's digest against the
// rules, as an exec), records it, and puts the file in the allowed map, so every later mapping of
// the same contents passes. The record of that first mapping says what the kernel was told: a
// deny by default, enforced.
//
// A record of a mapping is an EnforcementEvent like an exec's, on the exec surface (a library is
// code as a program is; exec rules judge both), its `image.unidentified` the token "mapped", or
// "unmarked_fs" for native code on a file system the agent has not marked.
//
// Not thread-safe: one thread (NativeCodeWatch's) drives it. The enforcement is only read
// through its view, as a decision reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "enforce/enforcement.h"
#include "exec/ignore_marks.h"
#include "hook/maps.h"

namespace tervak::enforce {

// A file system the exec listener marked, as the hook is to see it.
struct MarkedFs {
  uint64_t dev = 0;  // kernel encoding (hook::kernel_dev)
  hook::Superblock what = hook::Superblock::kVouched;
};

// Every file system of `mounts` (the agent's own mount table, or the mount points it was told to
// mark): vouched for, except a file system a user serves, which is marked only.
std::vector<MarkedFs> marked_file_systems(const std::vector<platform::MountEntry>& mounts);

class NativeCode {
 public:
  // All must outlive this object; `ignore_marks` may be null (none are made).
  NativeCode(const Enforcement& state, hook::NativeCodeMaps& maps,
             exec::IgnoreMarks* ignore_marks = nullptr)
      : state_(state), maps_(maps), ignore_marks_(ignore_marks) {}

  // Makes the hook's superblock map exactly `file_systems`: the new ones put in, the ones no
  // longer there taken out (their device numbers may go to a file system made later). The first
  // error is returned, the rest still tried; what failed is tried again at the next call.
  Result<void> mark(const std::vector<MarkedFs>& file_systems);

  // Judges and records one report, and puts the file in the allowed map when the policy allows
  // its contents (or takes it out when its new contents are denied). The reported file's ignore
  // mark, if it has one, goes first: the hook saw it as not vouched for, so its next exec is asked
  // about again. A report whose path does not name the file flushes every ignore mark.
  void judge(const hook::Report& report);

  // Brings the maps in line with the run: the hook refuses only while the policy enforces and the
  // run is not --observe; on a new policy, every file it allowed is judged again by its
  // remembered digest and path, and those no longer allowed are taken out.
  void follow();

  // How many files the agent has put in the allowed map.
  size_t allowed_count() const { return allowed_.size(); }

 private:
  struct Allowed {
    std::string path;
    core::Sha256 digest{};
  };
  bool allowed_by(const core::IndexedPolicy& policy, const std::string& path,
                  const core::Sha256& digest) const;

  void drop_ignore_mark(const hook::Report& report);

  const Enforcement& state_;
  hook::NativeCodeMaps& maps_;
  exec::IgnoreMarks* const ignore_marks_;
  std::map<uint64_t, hook::Superblock> marked_;
  std::map<hook::FileKey, Allowed> allowed_;
  std::optional<uint64_t> generation_;
  std::optional<bool> enforcing_;
};

// The hook as the witness of the exec listener's ignore marks (exec/ignore_marks.h): each marked
// file's owner, mode and stamp go into the hook's map of files the listener does not ask about,
// and the hook checks every start of such a file against them. Thread-safe, as those map calls
// are. `maps` must outlive it.
class UnaskedFiles final : public exec::IgnoreWitness {
 public:
  explicit UnaskedFiles(hook::NativeCodeMaps& maps) : maps_(maps) {}
  Result<void> vouch(const struct stat& st) override {
    return maps_.vouch_unasked(hook::key_of(st), hook::stamp_of(st));
  }
  Result<void> forget(int64_t dev, uint64_t ino) override {
    return maps_.forget_unasked({hook::kernel_dev(static_cast<dev_t>(dev)), ino});
  }

 private:
  hook::NativeCodeMaps& maps_;
};

// Runs a NativeCode over a loaded hook on a thread of its own: reads the hook's reports as they
// come and follows the run between them. Started once; stopping joins the thread and unloads the
// hook (its links go with its descriptors).
class NativeCodeWatch {
 public:
  // The file systems to mark when they changed since the last call (nothing otherwise); asked
  // between two waits for reports, so file systems mounted later are marked as they appear.
  using MountsChanged = std::function<std::optional<std::vector<MarkedFs>>()>;

  NativeCodeWatch(const Enforcement& state, std::unique_ptr<hook::NativeCodeMaps> maps,
                  MountsChanged mounts_changed = {}, exec::IgnoreMarks* ignore_marks = nullptr);
  ~NativeCodeWatch() { stop(); }
  NativeCodeWatch(const NativeCodeWatch&) = delete;
  NativeCodeWatch& operator=(const NativeCodeWatch&) = delete;

  NativeCode& native_code() { return native_code_; }
  // Valid until `stop`: turn ignore marks off before.
  exec::IgnoreWitness& ignore_witness() { return unasked_; }
  void start();
  void stop();

 private:
  void run();

  std::unique_ptr<hook::NativeCodeMaps> maps_;
  NativeCode native_code_;
  UnaskedFiles unasked_{*maps_};
  MountsChanged mounts_changed_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tervak::enforce
