// How the tool writes its outputs (key files, public keys, capability files, bundles): the bytes
// go to a new temporary file in the target's directory, which is flushed to stable storage,
// closed and renamed over the target, then the directory is flushed. A reader (the agent
// picking up a bundle, an operator copying a key) sees the old file or the complete new one,
// never a part; a failure at any step removes the temporary file, so nothing is left behind.
//
// Files that must not be replaced (private keys) are written with Replace::kNever: the target
// name is claimed with an exclusive create just before the rename, so even a file that appears
// between a check and the write is never overwritten.
//
// Every system call goes through the given Fs. Not thread-safe; one writer per target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::ctl {

enum class Replace : uint8_t { kAllowed, kNever };

// One output file, written and flushed under a temporary name and not yet in place. Destroying
// an uncommitted StagedFile removes its temporary file. Move-only.
class StagedFile {
 public:
  // Writes `bytes` to "{dir}/.{name}.tmp-{pid}-{n}" (exclusive create, never through a link),
  // sets `mode` exactly (whatever the umask), flushes and closes it. Errors carry the context
  // "write {path}".
  static Result<StagedFile> stage(platform::Fs& fs, std::string path,
                                  std::span<const uint8_t> bytes, mode_t mode);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& path() const { return path_; }

  // Renames the temporary file to the target and flushes the directory. With Replace::kNever
  // an existing target fails with kAlreadyExists "{path} exists; refusing to overwrite it"
  // and is left as it was. Other errors carry the context "write {path}". Either way the
  // temporary file is gone afterwards. REQUIRES: not committed yet.
  Result<void> commit(Replace replace);

 private:
  StagedFile(platform::Fs& fs, std::string path, std::string temp)
      : fs_(&fs), path_(std::move(path)), temp_(std::move(temp)) {}

  platform::Fs* fs_;
  std::string path_;
  std::string temp_;  // empty once renamed or removed
};

// stage() then commit().
Result<void> write_output(platform::Fs& fs, const std::string& path, std::span<const uint8_t> bytes,
                          mode_t mode, Replace replace);
Result<void> write_output(platform::Fs& fs, const std::string& path, std::string_view bytes,
                          mode_t mode, Replace replace);

// The directory part of a path ("." when it has none) and the name after the last slash.
std::string dir_of(const std::string& path);
std::string base_of(const std::string& path);

}  // namespace tervak::ctl
