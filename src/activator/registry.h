// The registry of installed extensions on disk, under one root directory:
//
//   <root>/                         owned by root, not writable by group or others
//   <root>/registry                 the records (registry_format.h), same rules
//   <root>/<identifier>/<exe>       the installed executable of each extension, mode 0755
//
// Everything is opened by descriptor without following a symbolic link, vetted with fstat,
// and then worked on relative to the open directory, so a link or a swapped directory planted
// between calls cannot redirect a write. Changes take an exclusive lock on the root for the
// life of the object, write a temporary file, flush it, rename it over the old one and flush
// the directory. A root that does not exist is an empty registry.
//
// Not thread-safe; one object per request.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "activator/framework.h"
#include "platform/fs.h"

namespace tervak::activator {

inline constexpr char kRegistryFile[] = "registry";
inline constexpr size_t kRegistryCapBytes = 64 * 1024;

class Registry {
 public:
  enum class Access {
    kRead,    // reading only
    kUpdate,  // locked for changes; a missing root stays missing (and empty)
    kCreate,  // locked for changes; a missing root (and missing parents) is made 0755
  };

  // Failures carry error_code::kRegistryUnusable (unreadable, unsafe or corrupt),
  // kRequestBusy (another request holds the lock) or kUnknown (creation failed).
  static std::expected<Registry, ExtensionError> open(const std::string& root, Access access);

  const std::string& root() const { return root_; }
  const std::vector<ExtensionProperties>& records() const { return records_; }

  // Copies the open executable `source` to <root>/<identifier>/<name>, replacing what is there.
  // REQUIRES: opened with kCreate; `identifier` and `name` are valid file names.
  std::expected<void, ExtensionError> install_executable(const std::string& identifier,
                                                         const std::string& name, int source);
  // Removes <root>/<identifier>/<name> and then the directory when it is empty; absent is fine.
  // REQUIRES: opened with kUpdate or kCreate and the root exists.
  std::expected<void, ExtensionError> remove_executable(const std::string& identifier,
                                                        const std::string& name);
  // Replaces the records file with `records`.
  // REQUIRES: opened with kUpdate or kCreate and the root exists.
  std::expected<void, ExtensionError> commit(std::vector<ExtensionProperties> records);

 private:
  Registry(std::string root, platform::UniqueFd dir)
      : root_(std::move(root)), dir_(std::move(dir)) {}

  std::string root_;
  platform::UniqueFd dir_;  // invalid when the root does not exist
  std::vector<ExtensionProperties> records_;
};

}  // namespace tervak::activator
