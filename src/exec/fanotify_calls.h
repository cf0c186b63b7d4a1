// The system calls the fanotify client makes on its group, behind one interface: the running
// kernel's by default. Tests derive from it to be a kernel of another version over the real one (a
// kernel without FAN_REPORT_FD_ERROR, one that cannot open some file for the agent, one whose group
// fails), overriding only what differs.
//
// Every call answers as its system call does: -1 with errno set on failure. Thread-safe: the
// client calls it from its delivery thread, its mount watcher and the threads that answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tervak::exec {

// fanotify_init's flag (Linux 6.13, 6.12.4, 6.6.66 and later): an event whose file the kernel
// could not open for the group carries the negated error in place of a descriptor, and the kernel
// has denied it already. Older kernels refuse the flag with EINVAL. The C library's headers may
// predate it.
inline constexpr unsigned int kFanReportFdError = 0x00002000;

class FanotifyCalls {
 public:
  virtual ~FanotifyCalls() = default;

  virtual int init(unsigned int flags, unsigned int event_f_flags);
  virtual int mark(int group, unsigned int flags, uint64_t mask, int dirfd, const char* path);
  virtual ssize_t read(int group, void* buf, size_t len);
  virtual ssize_t write(int group, const void* buf, size_t len);
  // Whether `group` is still an open descriptor of a fanotify group.
  virtual bool alive(int group);
  // The group's marks as the kernel lists them (the text of /proc/self/fdinfo/<group>); empty
  // when it cannot be read.
  virtual std::string marks(int group);
};

// The running kernel's calls.
FanotifyCalls& system_fanotify_calls();

}  // namespace tervak::exec
