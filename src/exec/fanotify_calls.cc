/*
 * Passes each group operation straight to its system call, so result and errno reach the caller
 * unchanged, and answers whether a group is alive and what it marks from /proc/self.
 */
#include "exec/fanotify_calls.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tervak::exec {

int FanotifyCalls::init(unsigned int flags, unsigned int event_f_flags) {
  return fanotify_init(flags, event_f_flags);
}

int FanotifyCalls::mark(int group, unsigned int flags, uint64_t mask, int dirfd, const char* path) {
  return fanotify_mark(group, flags, mask, dirfd, path);
}

ssize_t FanotifyCalls::read(int group, void* buf, size_t len) { return ::read(group, buf, len); }

ssize_t FanotifyCalls::write(int group, const void* buf, size_t len) {
  return ::write(group, buf, len);
}

bool FanotifyCalls::alive(int group) {
  // F_GETFD proves only that the number is open. It may since have been given to another file, so
  // the link's name is compared too.
  if (::fcntl(group, F_GETFD) < 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", group);
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // Without /proc the descriptor's being open is all there is to know.
  if (n < 0) return true;
  // readlink writes no terminating NUL, so the length comes from n. A longer name cut at 64 bytes
  // still differs from these 21 characters.
  return std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[fanotify]";
}

std::string FanotifyCalls::marks(int group) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(group));
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FanotifyCalls& system_fanotify_calls() {
  static FanotifyCalls kernel;
  return kernel;
}

}  // namespace tervak::exec
