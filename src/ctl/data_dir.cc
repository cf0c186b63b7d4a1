/*
 * Treats any lstat failure, not only absence, as no directory.
 */
#include "ctl/data_dir.h"

namespace tervak::ctl {

std::optional<std::string> existing_data_dir(platform::Fs& fs, const std::string& dir) {
  if (!fs.lstat(dir)) return std::nullopt;
  return dir;
}

}  // namespace tervak::ctl
