/*
 * Walks the mount table for user-served FUSE mounts and writes to the abort file of each
 * connection whose waiting count reads above zero.
 */
#include "exec/fuse_connections.h"

#include <cstdint>
#include <fstream>
#include <set>

#include "platform/mount_table.h"

namespace tervak::exec {

std::vector<std::string> abort_waiting_user_fuse() {
  std::vector<std::string> aborted;
  std::set<std::string> seen;
  for (const platform::MountEntry& e : platform::current_mounts()) {
    if (!platform::user_served(e)) continue;
    const std::string name = platform::fuse_connection_name(e.dev);
    // Several mounts can share one connection; only the first is acted on and reported.
    if (!seen.insert(name).second) continue;
    const std::string dir = "/sys/fs/fuse/connections/" + name;
    std::ifstream waiting(dir + "/waiting");
    uint64_t count = 0;
    if (!(waiting >> count) || count == 0) continue;
    std::ofstream abort(dir + "/abort");
    // Flushed now so that a refused write shows in the stream's state before the test below.
    abort << "1" << std::flush;
    if (abort) aborted.push_back(e.mount_point + " (connection " + name + ")");
  }
  return aborted;
}

}  // namespace tervak::exec
