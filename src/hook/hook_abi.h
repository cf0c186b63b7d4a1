/* What the kernel hook (native_code.bpf.c) and the agent (bpf_hook.cc) share: the maps' keys and
 * values, the run's settings and the report of a refused (or, while nothing is enforced, a
 * would-be refused) start of native code. Plain C with fixed-width members, so that both
 * compilers lay each struct out alike; every struct is padded by hand to a multiple of 8 bytes.
 *
 * Devices are the kernel's own encoding (major << 20 | minor), as a superblock holds them; the
 * agent converts its st_dev with kernel_dev(). */
#ifndef TERVAK_HOOK_ABI_H
#define TERVAK_HOOK_ABI_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* The superblock map's value: what the agent vouches for on one file system. */
enum tervak_sb_flags {
  /* Marked by the agent's exec listener: execs from it are judged there. A superblock absent
   * from the map (one made in a user namespace, a FUSE mount left unmarked) is refused. */
  TERVAK_SB_MARKED = 1,
  /* Root-owned files that neither group nor others may write are vouched for by their owner.
   * Never set for a file system whose daemon is a user's: its owner and bytes are its own. */
  TERVAK_SB_VOUCH_OWNER = 2,
};

/* A file, by identity. */
struct tervak_file_key {
  __u64 dev;
  __u64 ino;
};

/* What every rewrite moves: the size, the modification time and the status-change time. The
 * agent queries the status-change time (statx) when it judges a file, so on kernels with
 * fine-grained status-change times the next change of the file takes a distinct one. */
struct tervak_file_stamp {
  __s64 size;
  __s64 mtime_sec;
  __s64 ctime_sec;
  __u32 mtime_nsec;
  __u32 ctime_nsec;
};

/* The run's settings, one entry. Nothing is judged while `active` is 0. */
struct tervak_hook_config {
  __u32 active;
  /* 1: refuse what is not vouched for; 0: allow everything and report what would be refused. */
  __u32 enforce;
  /* 1: only the tasks of the cgroup in the scope map (and its descendants) are judged. */
  __u32 cgroup_scoped;
  /* The pid namespace the hook judges (the agent's own) and those below it. */
  __u32 pidns_level;
  __u32 pidns_inum;
  /* The user namespace whose superblocks the agent may mark (its own). */
  __u32 userns_inum;
  /* The agent's own process, as its pid namespace numbers it. */
  __u32 agent_pid;
  __u32 pad;
};

enum tervak_report_kind {
  TERVAK_REPORT_MMAP = 1,     /* a file mapped executable */
  TERVAK_REPORT_MPROTECT = 2, /* a file mapping made executable */
  TERVAK_REPORT_EXEC = 3,     /* a program started from a file system the agent has not marked */
};

enum tervak_report_why {
  TERVAK_WHY_UNJUDGED = 1, /* neither vouched for by its owner nor judged allowed */
  TERVAK_WHY_UNMARKED = 2, /* its file system is not one the agent marked */
  TERVAK_WHY_WRITER = 3,   /* judged allowed, but a writer holds it open */
};

#define TERVAK_REPORT_PATH_MAX 512

struct tervak_hook_report {
  struct tervak_file_key file;
  struct tervak_file_stamp stamp;
  /* The process, as the agent's pid namespace numbers it. */
  __u32 pid;
  __u32 uid;
  __u32 kind;
  __u32 why;
  /* 1 when the kernel refused it; 0 when it was allowed only because nothing is enforced. */
  __u32 refused;
  /* Bytes of `path` in use, the terminating NUL included; 0 when the kernel gave no path. */
  __u32 path_len;
  /* The path as the process sees it (its root and mounts), NUL-terminated. */
  char path[TERVAK_REPORT_PATH_MAX];
};

#endif /* TERVAK_HOOK_ABI_H */
