/*
 * Converts stat results into the device numbers, keys and stamps that the hook's maps are compared
 * by.
 */
#include "hook/maps.h"

#include <sys/sysmacros.h>

namespace tervak::hook {

uint64_t kernel_dev(dev_t st_dev) {
  // Device 8:1 becomes 8 << 20 | 1 = 8388609, which differs from its st_dev encoding.
  return (static_cast<uint64_t>(major(st_dev)) << 20) | minor(st_dev);
}

Stamp stamp_of(const struct stat& st) {
  return Stamp{.size = st.st_size,
               .mtime_sec = st.st_mtim.tv_sec,
               .mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec),
               .ctime_sec = st.st_ctim.tv_sec,
               .ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

FileKey key_of(const struct stat& st) { return FileKey{kernel_dev(st.st_dev), st.st_ino}; }

}  // namespace tervak::hook
