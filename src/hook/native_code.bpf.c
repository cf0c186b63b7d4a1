// SPDX-License-Identifier: GPL-2.0
/* The kernel hook: judges every start of native code that no exec permission event shows (a
 * file mapped executable, a file mapping made executable) and every exec from a file system the
 * agent has not marked, from maps the agent keeps, without waiting for user space.
 *
 * A file may run when its superblock is one the agent marked and either
 *   - the superblock is vouched for by owner and the file is root's and writable by neither its
 *     group nor others, or
 *   - the agent judged it allowed: its (device, inode) is in `allowed` with the stamp it has now,
 *     and no writer holds it open (a shared writable mapping changes a file without moving any
 *     stamp).
 * Anything else is refused while `enforce` is set, and reported either way.
 *
 * Never judged: the agent itself; tasks outside the agent's pid namespace and those below it;
 * with a cgroup scope, tasks outside that cgroup; and every mapping made while the task is in
 * execve, which are the kernel's own mappings of a program (and its loader) that the exec
 * listener already let pass: they happen after the exec's point of no return, where a refusal
 * would kill the process, and a program let through unjudged at a deadline must run as one
 * judged allowed does. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "hook_abi.h"

char LICENSE[] SEC("license") = "GPL";

#define EPERM 1
#define PROT_EXEC 0x4
#define VM_EXEC 0x4
#define S_IWGRP 0020
#define S_IWOTH 0002
#define MAX_PIDNS_LEVEL 32

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tervak_hook_config);
} tervak_config SEC(".maps");

/* The cgroup the run is narrowed to (entry 0), when config.cgroup_scoped. */
struct {
  __uint(type, BPF_MAP_TYPE_CGROUP_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} tervak_scope SEC(".maps");

/* Superblocks the agent marked, by device: tervak_sb_flags. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u64);
  __type(value, __u32);
} tervak_superblocks SEC(".maps");

/* Files the agent judged allowed, with the stamp they had when judged. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct tervak_file_key);
  __type(value, struct tervak_file_stamp);
} tervak_allowed SEC(".maps");

/* Files the exec listener's group no longer asks about (its ignore marks), with the stamp they
 * had when the agent vouched for them. The agent puts a file here before the kernel stops asking
 * and takes it out only after the kernel asks again, so every start of such a file is checked
 * here in the listener's place. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct tervak_file_key);
  __type(value, struct tervak_file_stamp);
} tervak_ignored SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} tervak_reports SEC(".maps");

/* Reports the ring buffer had no room for (the agent warns when this moves). */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} tervak_lost SEC(".maps");

static struct tervak_hook_config *settings(void) {
  __u32 zero = 0;
  struct tervak_hook_config *c = bpf_map_lookup_elem(&tervak_config, &zero);
  if (!c || !c->active) return 0;
  return c;
}

/* The task's process id in the agent's pid namespace, or 0 when the task is not in that
 * namespace or one below it. */
static __u32 pid_in_scope(const struct tervak_hook_config *c, struct task_struct *task) {
  struct pid *pid = BPF_CORE_READ(task, group_leader, thread_pid);
  unsigned int level = BPF_CORE_READ(pid, level);
  __u32 want = c->pidns_level;
  if (want >= MAX_PIDNS_LEVEL || level < want) return 0;
  struct upid up = {};
  if (bpf_probe_read_kernel(&up, sizeof(up), &pid->numbers[want]) != 0) return 0;
  if (BPF_CORE_READ(up.ns, ns.inum) != c->pidns_inum) return 0;
  return up.nr > 0 ? (__u32)up.nr : 0;
}

/* The settings when the current task is to be judged; null otherwise. `pid` gets its pid in the
 * agent's namespace. */
static struct tervak_hook_config *in_scope(__u32 *pid) {
  struct tervak_hook_config *c = settings();
  if (!c) return 0;
  if (c->cgroup_scoped && bpf_current_task_under_cgroup(&tervak_scope, 0) != 1) return 0;
  struct task_struct *task = bpf_get_current_task_btf();
  *pid = pid_in_scope(c, task);
  if (*pid == 0 || *pid == c->agent_pid) return 0;
  return c;
}

static int in_execve(void) {
  struct task_struct *task = bpf_get_current_task_btf();
  return BPF_CORE_READ_BITFIELD_PROBED(task, in_execve);
}

/* The inode's times as kernels before 6.11 laid them out: one timespec64 each, the status-change
 * time renamed in 6.6 and the modification time in 6.7. CO-RE picks the layout of the kernel the
 * hook is loaded on. */
struct inode___timespec {
  struct timespec64 i_mtime;
  struct timespec64 i_ctime;
} __attribute__((preserve_access_index));
struct inode___ctime_hidden {
  struct timespec64 i_mtime;
  struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct inode___both_hidden {
  struct timespec64 __i_mtime;
  struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));

static void stamp_of(struct inode *inode, struct tervak_file_stamp *s) {
  s->size = BPF_CORE_READ(inode, i_size);
  if (bpf_core_field_exists(inode->i_ctime_sec)) {
    s->mtime_sec = BPF_CORE_READ(inode, i_mtime_sec);
    s->mtime_nsec = BPF_CORE_READ(inode, i_mtime_nsec);
    s->ctime_sec = BPF_CORE_READ(inode, i_ctime_sec);
    /* From 6.13 the top bit records that the time was queried (fine-grained status-change
     * times); the time itself is in the bits below, as stat shows it. */
    s->ctime_nsec = BPF_CORE_READ(inode, i_ctime_nsec) & 0x3fffffffu;
    return;
  }
  struct timespec64 m = {}, c = {};
  struct inode___both_hidden *both = (void *)inode;
  struct inode___ctime_hidden *ctime_hidden = (void *)inode;
  struct inode___timespec *old = (void *)inode;
  if (bpf_core_field_exists(both->__i_mtime)) {
    m = BPF_CORE_READ(both, __i_mtime);
    c = BPF_CORE_READ(both, __i_ctime);
  } else if (bpf_core_field_exists(ctime_hidden->__i_ctime)) {
    m = BPF_CORE_READ(ctime_hidden, i_mtime);
    c = BPF_CORE_READ(ctime_hidden, __i_ctime);
  } else {
    m = BPF_CORE_READ(old, i_mtime);
    c = BPF_CORE_READ(old, i_ctime);
  }
  s->mtime_sec = m.tv_sec;
  s->mtime_nsec = (__u32)m.tv_nsec;
  s->ctime_sec = c.tv_sec;
  s->ctime_nsec = (__u32)c.tv_nsec;
}

/* The superblock's flags, or 0 when the agent has not marked it. A superblock of another user
 * namespace than the agent's is never marked, even where its device number was one the agent
 * marked before that file system went away. */
static __u32 superblock_flags(const struct tervak_hook_config *c, struct super_block *sb) {
  if (BPF_CORE_READ(sb, s_user_ns, ns.inum) != c->userns_inum) return 0;
  __u64 dev = BPF_CORE_READ(sb, s_dev);
  __u32 *flags = bpf_map_lookup_elem(&tervak_superblocks, &dev);
  return flags ? *flags : 0;
}

static void report(const struct tervak_hook_config *c, struct file *file, __u32 pid, __u32 kind,
                   __u32 why, struct tervak_file_key *key, struct tervak_file_stamp *stamp) {
  struct tervak_hook_report *r = bpf_ringbuf_reserve(&tervak_reports, sizeof(*r), 0);
  if (!r) {
    __u32 zero = 0;
    __u64 *n = bpf_map_lookup_elem(&tervak_lost, &zero);
    if (n) __sync_fetch_and_add(n, 1);
    return;
  }
  r->file = *key;
  r->stamp = *stamp;
  r->pid = pid;
  r->uid = (__u32)bpf_get_current_uid_gid();
  r->kind = kind;
  r->why = why;
  r->refused = c->enforce ? 1 : 0;
  long n = bpf_d_path((struct path *)&file->f_path, r->path, sizeof(r->path));
  r->path_len = n > 0 ? (__u32)n : 0;
  if (n <= 0) r->path[0] = 0;
  bpf_ringbuf_submit(r, 0);
}

static int same_stamp(const struct tervak_file_stamp *a, const struct tervak_file_stamp *b) {
  return a->size == b->size && a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec &&
         a->ctime_sec == b->ctime_sec && a->ctime_nsec == b->ctime_nsec;
}

/* For a file the exec listener no longer asks about: 0 while it is still what the agent vouched
 * for (root's, writable by neither group nor others, on a file system whose owners are vouched
 * for, its stamp unchanged), and for every file the listener still asks about; -EPERM (or 0 with
 * a report, while nothing is enforced) once it changed in a way the kernel's ignore mark did not
 * see (a store through a shared mapping, a change of owner or mode, a write beneath the file
 * system). The report has the agent take the mark back. */
static int judge_ignored(const struct tervak_hook_config *c, struct file *file, __u32 pid,
                         __u32 kind) {
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  struct super_block *sb = BPF_CORE_READ(inode, i_sb);
  struct tervak_file_key key = {};
  key.dev = BPF_CORE_READ(sb, s_dev);
  key.ino = BPF_CORE_READ(inode, i_ino);
  struct tervak_file_stamp *vouched = bpf_map_lookup_elem(&tervak_ignored, &key);
  if (!vouched) return 0;
  /* No mark of any group on the inode: the listener's ignore mark is gone (the inode was evicted
   * and read in again, or its number went to a new file), so the listener asked about this start
   * itself. */
  if (!BPF_CORE_READ(inode, i_fsnotify_marks)) return 0;
  struct tervak_file_stamp stamp = {};
  stamp_of(inode, &stamp);
  umode_t mode = BPF_CORE_READ(inode, i_mode);
  __u32 uid = BPF_CORE_READ(inode, i_uid.val);
  __u32 flags = superblock_flags(c, sb);
  if ((flags & TERVAK_SB_VOUCH_OWNER) && uid == 0 && !(mode & (S_IWGRP | S_IWOTH)) &&
      same_stamp(vouched, &stamp)) {
    return 0;
  }
  report(c, file, pid, kind, TERVAK_WHY_UNJUDGED, &key, &stamp);
  return c->enforce ? -EPERM : 0;
}

/* 0 when `file` may run native code in the current task; -EPERM (or 0 with a report, while
 * nothing is enforced) otherwise. */
static int judge(const struct tervak_hook_config *c, struct file *file, __u32 pid, __u32 kind) {
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  struct super_block *sb = BPF_CORE_READ(inode, i_sb);
  struct tervak_file_key key = {};
  struct tervak_file_stamp stamp = {};
  key.dev = BPF_CORE_READ(sb, s_dev);
  key.ino = BPF_CORE_READ(inode, i_ino);
  stamp_of(inode, &stamp);

  __u32 why = TERVAK_WHY_UNJUDGED;
  __u32 flags = superblock_flags(c, sb);
  if (!(flags & TERVAK_SB_MARKED)) {
    why = TERVAK_WHY_UNMARKED;
  } else if (kind != TERVAK_REPORT_EXEC) {
    umode_t mode = BPF_CORE_READ(inode, i_mode);
    __u32 uid = BPF_CORE_READ(inode, i_uid.val);
    if ((flags & TERVAK_SB_VOUCH_OWNER) && uid == 0 && !(mode & (S_IWGRP | S_IWOTH))) return 0;
    struct tervak_file_stamp *judged = bpf_map_lookup_elem(&tervak_allowed, &key);
    if (judged && same_stamp(judged, &stamp)) {
      if (BPF_CORE_READ(inode, i_writecount.counter) <= 0) return 0;
      why = TERVAK_WHY_WRITER;
    }
  } else {
    /* An exec from a marked file system is the exec listener's to judge, or, for a file it no
     * longer asks about, judge_ignored's. */
    return judge_ignored(c, file, pid, kind);
  }
  report(c, file, pid, kind, why, &key, &stamp);
  return c->enforce ? -EPERM : 0;
}

SEC("lsm.s/mmap_file")
int BPF_PROG(tervak_mmap_file, struct file *file, unsigned long reqprot, unsigned long prot,
             unsigned long flags, int ret) {
  if (ret != 0 || !file || !(prot & PROT_EXEC)) return ret;
  __u32 pid = 0;
  struct tervak_hook_config *c = in_scope(&pid);
  if (!c) return 0;
  /* The kernel's own mappings of a program the exec listener let run, and of its loader; the
   * loader's open is one the listener may no longer ask about, so that file is checked. */
  if (in_execve()) return judge_ignored(c, file, pid, TERVAK_REPORT_MMAP);
  return judge(c, file, pid, TERVAK_REPORT_MMAP);
}

SEC("lsm.s/file_mprotect")
int BPF_PROG(tervak_file_mprotect, struct vm_area_struct *vma, unsigned long reqprot,
             unsigned long prot, int ret) {
  if (ret != 0 || !(prot & PROT_EXEC)) return ret;
  /* Read directly, not probed: the verifier then knows it for the file it is, which bpf_d_path
   * requires of the path it is given. */
  struct file *file = vma->vm_file;
  if (!file || (BPF_CORE_READ(vma, vm_flags) & VM_EXEC)) return 0;
  __u32 pid = 0;
  struct tervak_hook_config *c = in_scope(&pid);
  if (!c) return 0;
  return judge(c, file, pid, TERVAK_REPORT_MPROTECT);
}

/* Before the exec's point of no return: refusing here fails the execve, it kills nothing. */
SEC("lsm.s/bprm_check_security")
int BPF_PROG(tervak_bprm_check, struct linux_binprm *bprm, int ret) {
  if (ret != 0) return ret;
  __u32 pid = 0;
  struct tervak_hook_config *c = in_scope(&pid);
  if (!c) return 0;
  struct file *file = bprm->file;
  if (!file) return 0;
  return judge(c, file, pid, TERVAK_REPORT_EXEC);
}
