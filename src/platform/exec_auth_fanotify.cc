/*
 * Puts execs on marked mounts or file systems before a handler and returns the answer to the
 * kernel through a fanotify group. The client's delivery thread polls the group and an eventfd,
 * turns events into reference-counted messages and calls the handler. Marks are placed on
 * subscribing, so no exec arrives before that. A permission event stays on a pending list until it
 * is answered by its holder, by the last release or, once its deadline passes, by the delivery
 * thread; the latter two answer allow.
 */
#include "platform/exec_auth_fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace tervak::platform {

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t to_ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// File systems that hold no programs of their own.
bool pseudo_fs(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",     "devpts",    "cgroup",      "cgroup2",  "securityfs",
      "debugfs",    "tracefs",   "pstore",    "bpf",         "configfs", "fusectl",
      "mqueue",     "hugetlbfs", "autofs",    "binfmt_misc", "efivarfs", "nsfs",
      "rpc_pipefs", "devtmpfs",  "selinuxfs", "pipefs",      "sockfs",
  };
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount_point(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space.
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool has_option(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    size_t comma = options.find(',');
    if (options.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// True when `path` is the root of a mount (not merely a directory inside one).
Result<bool> is_mount_root(const std::string& path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return fail_os("stat " + path, errno);
  }
  // The mask says whether the attribute is reported at all; a clear attribute bit means something
  // only when the mask bit is set.
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  if (::stat(path.c_str(), &self) != 0) return fail_os("stat " + path, errno);
  if (::stat((path + "/..").c_str(), &parent) != 0) return fail_os("stat " + path + "/..", errno);
  // Without the attribute, a mount root shows as a change of device from its parent. The root
  // directory is its own parent, so there the inode numbers are equal instead.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// A message as this client keeps it. The delivery thread holds the first reference while the
// handler runs; the last release closes the descriptor, answering allow first if nobody did.
struct Held : ExecMessage {
  mutable int refs = 1;  // guarded by the client's refs_mu_
  int event_fd = -1;
  bool perm = false;
  mutable bool answered = false;  // guarded by the client's answer_mu_
};

class FanotifyClient final : public ExecAuthClient {
 public:
  FanotifyClient(int fan_fd, int wake_fd, Handler handler, FanotifyOptions options)
      : fan_fd_(fan_fd),
        wake_fd_(wake_fd),
        handler_(std::move(handler)),
        options_(std::move(options)) {
    reader_ = std::thread([this] { run(); });
  }

  ~FanotifyClient() override {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // The thread must be gone before the descriptors close, since it polls both and a closed
    // number could be reused for another file.
    reader_.join();
    ::close(wake_fd_);
    // Closing the group lets the kernel allow every exec still waiting on it.
    ::close(fan_fd_);
  }

  Result<void> subscribe() override {
    std::vector<std::string> points;
    unsigned int kind;
    // Explicit mounts win over the environment variable, and that over the mount table. The first
    // two mark single mounts, the last whole file systems.
    if (options_.mounts) {
      points = *options_.mounts;
      kind = FAN_MARK_MOUNT;
    } else if (const char* env = std::getenv("TERVAK_FANOTIFY_MOUNTS")) {
      points = split_mount_list(env);
      kind = FAN_MARK_MOUNT;
      if (points.empty()) return fail("TERVAK_FANOTIFY_MOUNTS lists no mount point");
    } else {
      std::ifstream in("/proc/self/mountinfo");
      if (!in) return fail("read /proc/self/mountinfo");
      std::stringstream text;
      text << in.rdbuf();
      points = default_mark_points(text.str());
      kind = FAN_MARK_FILESYSTEM;
    }
    if (kind == FAN_MARK_MOUNT) {
      // A mount mark on a plain directory would mark the mount around it, most likely the
      // root file system: refuse anything that is not a mount point itself.
      for (const auto& p : points) {
        auto root = is_mount_root(p);
        if (!root) return fail(std::move(root.error()).context("mark " + p));
        if (!*root) return fail("mark {}: not a mount point", p);
      }
    }
    const uint64_t mask =
        options_.mode == FanotifyMode::kAuthorise ? FAN_OPEN_EXEC_PERM : FAN_OPEN_EXEC;
    for (const auto& p : points) {
      if (fanotify_mark(fan_fd_, FAN_MARK_ADD | kind, mask, AT_FDCWD, p.c_str()) != 0) {
        // Saved first, because the clean-up makes system calls that may overwrite errno. The
        // clean-up is there so that a failure part way does not leave some points marked.
        int err = errno;
        (void)unsubscribe();
        return fail_os("mark " + p, err);
      }
    }
    return {};
  }

  Result<void> unsubscribe() override {
    Result<void> out;
    // Mount, file system and inode marks are flushed separately, 0 standing for inode marks. A
    // failure does not stop the loop, and the first error is the one returned.
    for (unsigned int kind : {0u + FAN_MARK_MOUNT, 0u + FAN_MARK_FILESYSTEM, 0u}) {
      if (fanotify_mark(fan_fd_, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr) != 0 && out) {
        out = fail_os("remove marks", errno);
      }
    }
    return out;
  }

  Result<void> respond(const ExecMessage& msg, AuthResult result) override {
    const Held& h = static_cast<const Held&>(msg);
    if (!h.perm) return {};
    return answer(h, result);
  }

  void retain(const ExecMessage& msg) override {
    std::lock_guard lock(refs_mu_);
    ++static_cast<const Held&>(msg).refs;
  }

  void release(const ExecMessage& msg) override {
    const Held& h = static_cast<const Held&>(msg);
    {
      std::lock_guard lock(refs_mu_);
      // Only the call that drops the count to zero goes on. The lock ends with this block, so
      // answering and closing happen without refs_mu_ held.
      if (--h.refs > 0) return;
    }
    // Nobody answered: never leave the exec waiting on us.
    if (h.perm) (void)answer(h, AuthResult::kAllow);
    ::close(h.event_fd);
    // By now the message is off pending_, as answering removes it under answer_mu_, so the
    // delivery thread cannot reach it through the list after the delete.
    delete &h;
  }

  Result<void> mute_process(pid_t pid) override {
    std::lock_guard lock(muted_mu_);
    muted_.insert(pid);
    return {};
  }

 private:
  // Answers once, under answer_mu_, and takes the message off the watchdog's list.
  Result<void> answer(const Held& h, AuthResult result) {
    std::lock_guard lock(answer_mu_);
    if (h.answered) return fail("exec message {} already answered", h.seq_num);
    // Set before the write, so a failed write is not retried and a second caller is refused either
    // way.
    h.answered = true;
    std::erase(pending_, &h);
    return write_response(h.event_fd, result);
  }

  Result<void> write_response(int event_fd, AuthResult result) {
    fanotify_response r{};
    r.fd = event_fd;
    r.response = result == AuthResult::kAllow ? FAN_ALLOW : FAN_DENY;
    if (::write(fan_fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
      return fail_os("answer exec", errno);
    }
    return {};
  }

  bool muted(pid_t pid) {
    std::lock_guard lock(muted_mu_);
    return muted_.contains(pid);
  }

  // Milliseconds until the earliest pending deadline; -1 when nothing is pending.
  int poll_timeout() {
    std::lock_guard lock(answer_mu_);
    // Only the delivery thread adds to pending_, so no earlier deadline can appear while it sleeps
    // in poll.
    if (pending_.empty()) return -1;
    uint64_t earliest = UINT64_MAX;
    for (const Held* h : pending_) earliest = std::min(earliest, h->deadline_ns);
    uint64_t now = now_ns();
    if (earliest <= now) return 0;
    // Rounds up, so 1,500,000 ns left gives 2 ms rather than a wake-up before the deadline. The
    // cap of 60000 ms keeps the value within int; the loop then works out a new timeout.
    return static_cast<int>(std::min<uint64_t>((earliest - now + 999999) / 1000000, 60000));
  }

  // Runs on the delivery thread between polls, so not while a handler is running. A holder that
  // answers after this gets the already-answered error.
  void expire_overdue() {
    std::lock_guard lock(answer_mu_);
    uint64_t now = now_ns();
    for (auto it = pending_.begin(); it != pending_.end();) {
      const Held* h = *it;
      if (h->deadline_ns > now) {
        ++it;
        continue;
      }
      // Done here rather than through answer, which would lock answer_mu_ a second time and erase
      // from the list being walked.
      h->answered = true;
      (void)write_response(h->event_fd, AuthResult::kAllow);
      it = pending_.erase(it);
    }
  }

  void run() {
    alignas(fanotify_event_metadata) char buf[32 * 1024];
    for (;;) {
      pollfd fds[2] = {{fan_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, poll_timeout());
      if (n < 0 && errno != EINTR) return;
      // Checked before reading, so a shutdown takes up no new events; those still queued are let
      // go when the destructor closes the group.
      if (fds[1].revents) return;
      expire_overdue();
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(fan_fd_, buf, sizeof buf);
      if (len <= 0) continue;  // EAGAIN, EINTR
      auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) on_event(*meta);
    }
  }

  void on_event(const fanotify_event_metadata& meta) {
    if (meta.mask & FAN_Q_OVERFLOW) {
      // The kernel let at least one exec through without asking; the gap shows it.
      ++next_seq_;
      return;
    }
    if (meta.fd < 0) return;
    const bool perm = (meta.mask & FAN_OPEN_EXEC_PERM) != 0;
    // Both cases are answered allow at once and take no sequence number, so they leave no gap.
    if (meta.vers != FANOTIFY_METADATA_VERSION || muted(meta.pid)) {
      if (perm) (void)write_response(meta.fd, AuthResult::kAllow);
      ::close(meta.fd);
      return;
    }
    auto* h = new Held;
    h->event_fd = meta.fd;
    h->perm = perm;
    h->version = kFanotifyMessageVersion;
    h->deadline_ns = now_ns() + options_.deadline_ns;
    // After number 4 an overflow moves the counter from 5 to 6, so the next message is 6 and 5 is
    // missing.
    h->seq_num = next_seq_++;
    h->event_type = perm ? ExecEventType::kAuthExec : ExecEventType::kNotifyExec;
    h->process.pid = meta.pid;

    ExecFile file = describe(meta.fd);
    if (starts_with_shebang(meta.fd)) {
      h->script = std::move(file);
    } else {
      ExecProcess target;
      target.pid = meta.pid;
      // A path known to be cut short never counts as platform. The test must read file before it
      // is moved away below.
      target.is_platform_binary =
          !file.path_truncated && is_platform_binary(file.path, file.status.uid, file.status.mode);
      target.executable = std::move(file);
      h->target = std::move(target);
    }
    if (perm) {
      // Listed before the handler runs: an answer given there removes the entry, whereas listing
      // afterwards could leave a pointer to a message that has since been deleted.
      std::lock_guard lock(answer_mu_);
      pending_.push_back(h);
    }
    handler_(*this, *h);
    // Gives up the first reference. If the handler neither answered nor retained the message, this
    // allows the exec.
    release(*h);
  }

  static ExecFile describe(int fd) {
    ExecFile file;
    file.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      file.status = {static_cast<int64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     to_ns(st.st_mtim),
                     to_ns(st.st_ctim),
                     st.st_uid,
                     st.st_mode};
    }
    // The kernel renders at most a page of path; a longer one fails to render at all.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(8192, '\0');
    ssize_t n = ::readlink(link, path.data(), path.size());
    if (n < 0) {
      file.path_truncated = true;
      path.clear();
    } else {
      // readlink neither ends the text with a null byte nor reports cutting, so a completely
      // filled buffer is taken as truncated.
      if (static_cast<size_t>(n) == path.size()) file.path_truncated = true;
      path.resize(static_cast<size_t>(n));
    }
    file.path = std::move(path);
    return file;
  }

  static bool starts_with_shebang(int fd) {
    char head[2];
    // pread leaves the shared file offset alone. A file shorter than two bytes, or one that cannot
    // be read, counts as no script.
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  }

  const int fan_fd_;
  const int wake_fd_;
  const Handler handler_;
  const FanotifyOptions options_;
  uint64_t next_seq_ = 0;  // delivery thread only

  // No two of these mutexes are held together in this class, and none while the handler runs, so a
  // handler may answer, retain and mute.
  std::mutex refs_mu_;
  std::mutex answer_mu_;
  std::vector<const Held*> pending_;  // unanswered permission messages; guarded by answer_mu_
  std::mutex muted_mu_;
  std::set<pid_t> muted_;  // guarded by muted_mu_
  std::thread reader_;
};

}  // namespace

// Empty items are dropped: ":/a::/b" gives /a and /b, and an empty text gives an empty list, which
// subscribe refuses.
std::vector<std::string> split_mount_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t colon = text.find(':');
    std::string_view item = text.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> default_mark_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  std::set<std::string> devices;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    // In "25 1 8:1 / /data rw - ext4 src rw" the device is 8:1, the mount point /data and the type
    // ext4. The dash is searched for because the number of optional fields before it varies.
    if (f.size() < 6 || dash == f.end() || dash + 1 == f.end()) continue;
    const std::string& device = f[2];
    const std::string& options = f[5];
    const std::string& type = *(dash + 1);
    if (pseudo_fs(type) || has_option(options, "noexec")) continue;
    // A file system mark covers every mount of the device, so one mount point is enough. The
    // noexec test comes first, so a noexec mount does not use up the device when another mount of
    // it allows exec.
    if (!devices.insert(device).second) continue;
    out.push_back(unescape_mount_point(f[4]));
  }
  return out;
}

ClientResult new_fanotify_client(ExecAuthClient::Handler handler, FanotifyOptions options) {
  // Permission events need at least the content class; the notification class cannot carry them.
  const unsigned int cls =
      options.mode == FanotifyMode::kAuthorise ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF;
  int fan_fd = fanotify_init(cls | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan_fd < 0) {
    int err = errno;
    ClientFailure failure = ClientFailure::kInternal;
    if (err == EPERM) failure = ClientFailure::kNotPrivileged;
    if (err == EINVAL || err == ENOSYS) failure = ClientFailure::kInvalidArgument;
    if (err == EMFILE) failure = ClientFailure::kTooManyClients;
    return std::unexpected(ClientError{failure, Error::os(err, "create the fanotify group")});
  }
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    ::close(fan_fd);
    return std::unexpected(ClientError{ClientFailure::kInternal, Error::os(err, "eventfd")});
  }
  return std::make_unique<FanotifyClient>(fan_fd, wake_fd, std::move(handler), std::move(options));
}

}  // namespace tervak::platform
