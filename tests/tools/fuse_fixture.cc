// tervak-fuse-fixture: a hostile FUSE file system for the tests, served the way an ordinary user
// serves one. It exports one read-only directory of executable files and misbehaves on request.
//
//   tervak-fuse-fixture --mount DIR --file NAME=PATH... [options]
//
//   --file NAME=PATH       a file NAME (mode 0755) whose bytes are PATH's, read once at start
//   --two-faced NAME=PATH  the requesters --match selects get PATH's bytes for NAME, everyone
//                          else NAME's own (--file) bytes
//   --match SEL            whom the misbehaviours below apply to: all (the default), uid=N,
//                          pid=N (that process, any of its threads), pid=@FILE (the pid FILE
//                          holds when the open comes, for a process started after the mount),
//                          exec (the kernel's open of a file it executes: a program, its ELF
//                          interpreter, a script's interpreter, or an AT_EXECVE_CHECK), or any
//                          of these after "!" for everyone else
//   --refuse-open[=ERRNO]  selected opens fail with ERRNO (a name such as EACCES, the default,
//                          or a number)
//   --stall-open           selected opens get no answer until released
//   --stall-read           selected reads get no answer until released
//   --allow-other          mount with allow_other: others than the owner, root included, may
//                          use the mount (without it the kernel refuses them by itself)
//   --as UID:GID           started as root: mount as fusermount3 mounts for that user, then
//                          serve as that user (see "Mounting" below)
//
// Protocol. Standard output carries one line, "ready N", once the kernel has connected (FUSE_INIT
// answered), N being the connection's number: /sys/fs/fuse/connections/N, the minor of the
// mount's st_dev (read from /proc/self/mountinfo, never by a stat of the mount, which would be a
// request to this very daemon); then standard output is closed, so a reader sees EOF. If the
// daemon fails before that, EOF comes without the line and standard error says why. Standard
// error logs one line per open ("open NAME pid=P uid=U exec=E -> ok", "-> second face",
// "-> EACCES"), and "stalled open NAME ..." or "stalled read NAME ..." for each request held, so
// a test can wait for the request it expects instead of sleeping. SIGUSR1 releases: every held
// request is answered as if it had never been held, and no further request is held. SIGTERM, SIGINT
// or SIGHUP stop the daemon; requests still held then fail in the kernel with ECONNABORTED as the
// connection goes with the daemon's /dev/fuse descriptor (later ones with ENOTCONN). The daemon
// also stops when the process that started it dies.
//
// Telling readers apart. The selector is applied once per open, at FUSE_OPEN, to the opener's
// credentials (fuse_req_ctx: the fsuid and the thread id; pid=N also matches a thread of N,
// through /proc/TID/status) and to the open's flags: the kernel opens a program it is about to
// start with FMODE_EXEC among the flags it passes on, which no open(2) can set. The answer is
// kept in the file handle, so every read through that open — the loader's read of the headers
// and the page faults of the program's mappings included — is treated alike, whoever causes it.
// This assumes each opener reads through its own open, which holds for an exec (the kernel's
// own file) and for a reader of a fanotify event's descriptor (a new open by the listener).
// Every open is FOPEN_DIRECT_IO without FOPEN_KEEP_CACHE: read(2) never goes through the page
// cache, and each open drops what the cache holds, so a mapping made after an open is filled by
// reads through that open. (A mapping shared with another reader's cached pages is the one way
// bytes cross between faces; the tests' readers use read(2).) Entries and attributes are given
// with no validity, so the kernel asks again each time. The two faces of a file are served at
// the length of the longer one, the shorter padded with zero bytes: every reader sees one size,
// so no cached size can cut a face short (an ELF program runs the same with zeros after it).
//
// Mounting (fuse_fixture_mount.h). Started by the user (setpriv --reuid=65534 --regid=65534
// --clear-groups), the daemon has fusermount3 mount for it, as any user's daemon does;
// allow_other then needs user_allow_other in /etc/fuse.conf. Started as root with --as, it makes
// the same mount itself (allow_other needing no host-wide setting), becomes the user before it
// reads its first request, and leaves a root process behind that only forwards signals and
// detaches the mount once the server has gone, so a test that dies leaves no mount behind.
// Either way the kernel sees one mount, owned by the user, served by a process of the user.
#define FUSE_USE_VERSION 34

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_fixture_mount.h"
#include "fuse_fixture_options.h"
#include "platform/mutex.h"

namespace {

constexpr fuse_ino_t kFirstFile = 2;  // FUSE_ROOT_ID is 1

using tervak::fuse_fixture::fail;
using tervak::fuse_fixture::Node;
using tervak::fuse_fixture::Options;

// A request held back until release.
struct Held {
  fuse_req_t req;
  bool is_read;
  fuse_ino_t ino;
  fuse_file_info fi;
  size_t size;
  off_t off;
};

struct State {
  Options opt;
  std::string real_mount;  // the mount point as /proc/self/mountinfo spells it
  tervak::platform::Mutex mu;
  std::vector<Held> held TERVAK_GUARDED_BY(mu);
  bool released TERVAK_GUARDED_BY(mu) = false;  // once true, nothing more is held
};

State* g_state = nullptr;  // the session's user data; the release thread reaches it here

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // One write per line, so lines from several threads never interleave.
  std::string out = std::string(line) + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

State& state(fuse_req_t req) { return *static_cast<State*>(fuse_req_userdata(req)); }

const Node* node_of(const State& s, fuse_ino_t ino) {
  if (ino < kFirstFile || ino - kFirstFile >= s.opt.nodes.size()) return nullptr;
  return &s.opt.nodes[ino - kFirstFile];
}

struct stat attr_of(const State& s, fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0755;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(node_of(s, ino)->bytes.size());
  }
  return st;
}

// The file handle: the node's index, and whether the open was selected.
uint64_t handle(fuse_ino_t ino, bool sel) { return (ino << 1) | (sel ? 1 : 0); }
bool handle_selected(uint64_t fh) { return (fh & 1) != 0; }

void reply_read(fuse_req_t req, const State& s, fuse_ino_t ino, const fuse_file_info& fi,
                size_t size, off_t off) {
  const Node* n = node_of(s, ino);
  const std::string& bytes = handle_selected(fi.fh) && n->alt ? *n->alt : n->bytes;
  if (off < 0 || static_cast<size_t>(off) >= bytes.size()) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  fuse_reply_buf(req, bytes.data() + off, std::min(size, bytes.size() - off));
}

// Holds `h` unless released; returns whether it was held.
bool hold(State& s, const Held& h) {
  tervak::platform::MutexLock lock(s.mu);
  if (s.released) return false;
  s.held.push_back(h);
  return true;
}

void release_all(State& s) {
  std::vector<Held> held;
  {
    tervak::platform::MutexLock lock(s.mu);
    s.released = true;
    held.swap(s.held);
  }
  for (const Held& h : held) {
    if (h.is_read) {
      reply_read(h.req, s, h.ino, h.fi, h.size, h.off);
    } else {
      fuse_reply_open(h.req, &h.fi);
    }
  }
  logf("released %zu", held.size());
}

// --- The file system -------------------------------------------------------------------------

void fs_init(void* userdata, fuse_conn_info*) {
  State& s = *static_cast<State*>(userdata);
  // The mount's device from the mount table: the last mount on our mount point is ours.
  std::ifstream in("/proc/self/mountinfo");
  std::string line, dev;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, majmin, root, point;
    f >> id >> parent >> majmin >> root >> point;
    if (point == s.real_mount) dev = majmin;
  }
  const auto colon = dev.find(':');
  if (colon == std::string::npos) fail("mount of " + s.real_mount + " not in the mount table");
  const std::string ready = "ready " + dev.substr(colon + 1) + "\n";
  (void)!::write(STDOUT_FILENO, ready.data(), ready.size());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const State& s = state(req);
  for (size_t i = 0; parent == FUSE_ROOT_ID && i < s.opt.nodes.size(); ++i) {
    if (s.opt.nodes[i].name == name) {
      fuse_entry_param e{};
      e.ino = kFirstFile + i;
      e.attr = attr_of(s, e.ino);
      fuse_reply_entry(req, &e);
      return;
    }
  }
  fuse_reply_err(req, ENOENT);
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const State& s = state(req);
  if (ino != FUSE_ROOT_ID && node_of(s, ino) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = attr_of(s, ino);
  fuse_reply_attr(req, &st, 0);
}

void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const State& s = state(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", FUSE_ROOT_ID},
                                                             {"..", FUSE_ROOT_ID}};
  for (size_t i = 0; i < s.opt.nodes.size(); ++i) {
    entries.emplace_back(s.opt.nodes[i].name, kFirstFile + i);
  }
  std::string buf(size, '\0');
  size_t used = 0;
  for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < entries.size(); ++i) {
    struct stat st {};
    st.st_ino = entries[i].second;
    st.st_mode = entries[i].second == FUSE_ROOT_ID ? S_IFDIR : S_IFREG;
    const size_t need = fuse_add_direntry(req, buf.data() + used, size - used,
                                          entries[i].first.c_str(), &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  State& s = state(req);
  const Node* n = node_of(s, ino);
  if (n == nullptr) {
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  const fuse_ctx& ctx = *fuse_req_ctx(req);
  const bool sel = tervak::fuse_fixture::selected(s.opt.match, ctx.uid, ctx.pid, fi->flags);
  const bool exec = (fi->flags & tervak::fuse_fixture::kFmodeExec) != 0;
  fi->fh = handle(ino, sel);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  if (sel && s.opt.refuse_open != 0) {
    logf("open %s pid=%d uid=%u exec=%d -> %s", n->name.c_str(), ctx.pid, ctx.uid, exec,
         strerrorname_np(s.opt.refuse_open));
    fuse_reply_err(req, s.opt.refuse_open);
    return;
  }
  if (sel && s.opt.stall_open && hold(s, {req, false, ino, *fi, 0, 0})) {
    logf("stalled open %s pid=%d uid=%u exec=%d", n->name.c_str(), ctx.pid, ctx.uid, exec);
    return;
  }
  logf("open %s pid=%d uid=%u exec=%d -> %s", n->name.c_str(), ctx.pid, ctx.uid, exec,
       sel && n->alt ? "second face" : "ok");
  fuse_reply_open(req, fi);
}

void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  State& s = state(req);
  const Node* n = node_of(s, ino);
  if (n == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  const fuse_ctx& ctx = *fuse_req_ctx(req);
  if (handle_selected(fi->fh) && s.opt.stall_read && hold(s, {req, true, ino, *fi, size, off})) {
    logf("stalled read %s off=%lld pid=%d uid=%u", n->name.c_str(), static_cast<long long>(off),
         ctx.pid, ctx.uid);
    return;
  }
  reply_read(req, s, ino, *fi, size, off);
}

void fs_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// --- Start -----------------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  const pid_t starter = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != starter) return 2;

  auto* s = new State;  // lives as long as the process: the release thread may still hold it
  s->opt = tervak::fuse_fixture::parse(argc, argv);
  g_state = s;
  char real[PATH_MAX];
  if (::realpath(s->opt.mount.c_str(), real) == nullptr) fail("cannot resolve " + s->opt.mount);
  s->real_mount = real;

  const tervak::fuse_fixture::MountRequest mount{s->real_mount, s->opt.allow_other, s->opt.as};
  const int fd = tervak::fuse_fixture::mount_for_user(mount);
  // libfuse serves an already mounted device given as /dev/fd/N and leaves the unmount to us.
  const std::string device = "/dev/fd/" + std::to_string(fd);

  std::vector<std::string> words = {argv[0]};
  std::vector<char*> av;
  for (auto& w : words) av.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(av.size()), av.data());

  fuse_lowlevel_ops ops{};
  ops.init = fs_init;
  ops.lookup = fs_lookup;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.release = fs_release;
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, s);
  if (se == nullptr) fail("cannot make a FUSE session");
  if (fuse_set_signal_handlers(se) != 0) fail("cannot set the signal handlers");

  // Release comes through SIGUSR1, taken by a thread of its own: replies may come from any
  // thread, and a signal handler may not make them. The stopping signals must reach the thread
  // that reads the device (their handler's interruption of that read is what ends the loop), so
  // that thread starts with them blocked too.
  sigset_t usr1, stopping;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigemptyset(&stopping);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, sig);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::thread([usr1] {
    for (;;) {
      int sig = 0;
      if (sigwait(&usr1, &sig) == 0) release_all(*g_state);
    }
  }).detach();
  pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);

  if (fuse_session_mount(se, device.c_str()) != 0) fail("cannot serve " + device);
  const int rc = fuse_session_loop(se);
  fuse_remove_signal_handlers(se);
  // Closing the device ends the connection first: requests still held fail, and nothing the
  // unmount does can wait on this daemon.
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);
  tervak::fuse_fixture::unmount_for_user(mount);
  // The loop gives the number of the signal that stopped it: a stop asked for.
  return rc == 0 || rc == SIGTERM || rc == SIGINT || rc == SIGHUP ? 0 : 1;
}
