/*
 * Reads the RLIMIT_NOFILE pair and writes it back only when soft and hard differ.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace tervak::platform {

Result<uint64_t> raise_nofile_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail_os("getrlimit RLIMIT_NOFILE", errno);
  if (lim.rlim_cur != lim.rlim_max) {
    // Kept for the error text, since the next line overwrites it: soft 1024, hard 4096 sends 4096
    // for both.
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return fail_os(fmt::format("setrlimit RLIMIT_NOFILE soft {} to hard {}", was, lim.rlim_max),
                     errno);
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace tervak::platform
