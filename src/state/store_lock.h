// The writer lock's second half: the POSIX record lock a writer holds beside its flock so that
// readers can ask the kernel who the writer is. The flock alone decides who may write; this
// lock only names the holder (F_GETLK reports a POSIX lock's pid, and never sees a flock).
//
// Stateless; every system call goes through the given Fs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::state {

// Takes a POSIX write lock over the whole file open (read-write) at `fd`. A failure is logged
// as a warning naming `path` and otherwise ignored: the writer lock holds without it, only
// `tervak-ctl status` cannot name the agent.
void hold_record_lock(platform::Fs& fs, int fd, const std::string& path);

// The pid holding a POSIX write-conflicting lock on `dir`/`name`, or none when nothing holds
// one or the file does not exist. The file is opened read-only, without following a link or
// blocking, and only F_GETLK is asked: nothing is locked. Not for the process holding the lock
// (see Store::writer_pid).
Result<std::optional<pid_t>> record_lock_holder(platform::Fs& fs, platform::DirRef dir,
                                                const std::string& name);

}  // namespace tervak::state
