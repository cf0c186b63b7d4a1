#include "exec/fanotify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "exec/elf_interp.h"
#include "exec/fuse_connections.h"
#include "exec/ignore_marks.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/mount_table.h"
#include "platform/mutex.h"

namespace tervak::exec {

namespace {

constexpr char kFanotifyLogTarget[] = "tervak_enforcer::backend::enforce";

// How often the guard of a stallable group looks at its deadlines and at a held read.
constexpr auto kGuardEvery = std::chrono::milliseconds(50);

// True when `path` is the root of a mount (not merely a directory inside one).
Result<bool> is_mount_root(const std::string& path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return fail_os("stat " + path, errno);
  }
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  if (::stat(path.c_str(), &self) != 0) return fail_os("stat " + path, errno);
  if (::stat((path + "/..").c_str(), &parent) != 0) return fail_os("stat " + path + "/..", errno);
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Descriptors kept back from exec events for everything else the agent opens (the log, the
// state directory, the inbox, files it hashes by path, the service manager's socket).
constexpr uint64_t kReservedFds = 256;
// Of the descriptors exec events may take, this many are only ever used to read events that are
// answered at once (allowed and recorded) because the judged ones already hold the rest.
constexpr uint64_t kFailOpenFds = 64;
// The delivery thread proves it is alive at least this often, even with nothing to do.
constexpr int kHeartbeatMs = 500;

uint64_t soft_nofile_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<uint64_t>(rl.rlim_cur);
}

// A message as this client keeps it. The delivery thread holds the first reference while the
// handler runs; the last release hands the descriptor to the closer, answering first (the claimed
// answer, or allow) if nobody did.
//
// Its answer is guarded by the client's answer mutex, which an annotation here cannot name: once
// the message is shared the client reaches it only through answer_of(), which requires it. The
// count of references is atomic: taking and dropping one takes no lock.
struct Held : ExecMessage {
  struct Answer {
    bool answered = false;
    std::optional<AuthResult> claimed;
  };
  mutable std::atomic<int> refs{1};
  int event_fd = -1;
  bool perm = false;
  mutable Answer answer;
};

class FanotifyClient final : public ExecAuthClient {
 public:
  FanotifyClient(FanotifyCalls& kernel, int fan_fd, bool fd_errors, int wake_fd, Handler handler,
                 FanotifyOptions options)
      : kernel_(kernel),
        fan_fd_(fan_fd),
        fd_errors_(fd_errors),
        wake_fd_(wake_fd),
        handler_(std::move(handler)),
        options_(std::move(options)) {
    const uint64_t limit = soft_nofile_limit();
    fd_budget_ = limit > kReservedFds + 2 * kFailOpenFds ? limit - kReservedFds : 2 * kFailOpenFds;
    judged_cap_ = fd_budget_ - kFailOpenFds;
    heartbeat_ns_.store(platform::monotonic_now_ns());
    mounts_wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    closer_ = std::thread([this] { close_loop(); });
    reader_ = std::thread([this] { run(); });
    if (stallable()) guard_ = std::thread([this] { guard_loop(); });
  }

  ~FanotifyClient() override {
    stop_threads();
    ::close(mounts_wake_fd_);
    {
      platform::MutexLock lock(close_mu_);
      closer_done_ = true;
    }
    close_cv_.notify_all();
    closer_.join();
    ::close(wake_fd_);
    // Closing the group lets the kernel allow every exec still waiting on it.
    platform::MutexLock lock(answer_mu_);
    if (!dead_) {
      if (ignore_marks_ != nullptr) ignore_marks_->detach();
      ::close(fan_fd_);
    }
  }

  Result<void> subscribe() override {
    std::vector<std::string> points;
    bool listed = true;
    if (options_.mounts) {
      points = *options_.mounts;
    } else if (const char* env = std::getenv("TERVAK_FANOTIFY_MOUNTS")) {
      points = split_mount_list(env);
      if (points.empty()) return fail("TERVAK_FANOTIFY_MOUNTS lists no mount point");
    } else {
      TERVAK_ASSIGN_OR_RETURN(auto text, read_mountinfo());
      points = default_mark_points(text, options_.scope);
      listed = false;
    }
    if (listed) {
      // Only the listed file systems of this group's scope, told apart by the mount table, so
      // that nothing here touches a file system another group watches.
      if (options_.scope != MarkScope::kEvery) {
        TERVAK_ASSIGN_OR_RETURN(auto text, read_mountinfo());
        std::erase_if(points, [&](const std::string& p) {
          return !in_scope(options_.scope, type_of_mount(text, p));
        });
      }
      // A file-system mark on a plain directory would mark the file system around it, most
      // likely the root: refuse anything that is not a mount point itself.
      for (const auto& p : points) {
        TERVAK_ASSIGN_OR_RETURN(auto root, is_mount_root(p), "mark " + p);
        if (!root) return fail("mark {}: not a mount point", p);
      }
    }
    {
      platform::MutexLock lock(answer_mu_);
      if (dead_) return fail("the fanotify group is closed");
      for (const auto& p : points) {
        if (auto marked = mark_locked(p); !marked) {
          (void)flush_marks_locked();
          return marked;
        }
      }
    }
    // Every file system mounted later is marked as it appears (the default set only: a listed
    // set is exactly what was asked for).
    if (!listed && (options_.mode == FanotifyMode::kAuthorise || stallable()) &&
        !mount_watcher_.joinable()) {
      mount_watcher_ = std::thread([this] { watch_mounts(); });
    }
    return {};
  }

  Result<void> unsubscribe() override {
    platform::MutexLock lock(answer_mu_);
    unsubscribed_ = true;
    if (dead_) return {};
    return flush_marks_locked();
  }

  Result<void> respond(const ExecMessage& msg, AuthResult result) override {
    const Held& h = static_cast<const Held&>(msg);
    if (!h.perm) return {};
    return answer(h, result);
  }

  void retain(const ExecMessage& msg) override {
    static_cast<const Held&>(msg).refs.fetch_add(1, std::memory_order_relaxed);
  }

  void release(const ExecMessage& msg) override {
    const Held& h = static_cast<const Held&>(msg);
    if (h.refs.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    if (h.perm) {
      // Nobody answered: never leave the exec waiting on us.
      platform::MutexLock lock(answer_mu_);
      const Held::Answer& a = answer_of(h);
      if (!a.answered) answer_locked(h, a.claimed.value_or(AuthResult::kAllow));
    }
    if (h.event_fd >= 0) close_later(h.event_fd);
    delete &h;
  }

  bool pause() override TERVAK_EXCLUDES(pause_mu_) {
    pause_requested_.store(true);
    wake();
    platform::UniqueLock lock(pause_mu_);
    while (!reader_paused_) pause_cv_.wait(pause_mu_);
    return true;
  }

  Result<int> hand_over() override TERVAK_EXCLUDES(answer_mu_) {
    stop_threads();
    platform::MutexLock lock(answer_mu_);
    if (dead_) return fail("the fanotify group is closed");
    // What the workers could not finish gets the answer a deadline would give it: the old image
    // leaves no exec for the new one, which never saw these messages, to answer.
    const std::vector<const Held*> left = pending_;
    for (const Held* h : left) {
      (void)answer_locked(*h, answer_of(*h).claimed.value_or(AuthResult::kAllow));
    }
    // From here on the descriptor is the new owner's: the client neither answers on it nor
    // closes it, nor marks anything in it.
    if (ignore_marks_ != nullptr) ignore_marks_->detach();
    dead_ = true;
    if (::fcntl(fan_fd_, F_SETFD, 0) != 0) return fail_os("keep the fanotify group open", errno);
    return fan_fd_;
  }

  Result<void> mute_process(pid_t pid) override {
    platform::MutexLock lock(muted_mu_);
    muted_.insert(pid);
    return {};
  }

  ExecImage describe(const ExecMessage& msg) override {
    const Held& h = static_cast<const Held&>(msg);
    if (h.event_fd < 0) return {msg.target, msg.script};
    ExecFile file = describe_fd(h.event_fd, stallable());
    ExecImage image;
    if (!stallable() && starts_with_shebang(h.event_fd)) {
      image.script = std::move(file);
    } else {
      ExecProcess target;
      target.pid = msg.process.pid;
      target.executable = std::move(file);
      image.target = std::move(target);
    }
    return image;
  }

  std::optional<FileId> loader_of(const ExecMessage& msg, const ExecFile& file) override {
    if (file.fd < 0 || stallable()) return std::nullopt;
    auto interp = elf_interpreter(file.fd);
    if (!interp) return std::nullopt;
    return resolve_in_process_root(msg.process.pid, *interp);
  }

  std::optional<FileId> loader_at(const ExecMessage& msg, const ExecFile& file,
                                  const std::string& path) override {
    if (file.fd < 0 || stallable()) return std::nullopt;
    return resolve_in_process_root(msg.process.pid, path);
  }

  // What the kernel has cached of the inode: no round trip to a daemon or server.
  std::optional<FileId> arrival_id(const ExecMessage& msg) override {
    const Held& h = static_cast<const Held&>(msg);
    if (h.event_fd < 0 || stallable()) return std::nullopt;
    struct statx stx {};
    if (::statx(h.event_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0) {
      return std::nullopt;
    }
    return FileId{static_cast<int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                  static_cast<uint64_t>(stx.stx_ino)};
  }

  std::optional<uid_t> process_uid(const ExecMessage& msg) override {
    // /proc/<pid> belongs to the process's effective user (root for a process that cannot be
    // inspected, which then shares root's share of the workers).
    char dir[32];
    snprintf(dir, sizeof dir, "/proc/%d", static_cast<int>(msg.process.pid));
    struct stat st {};
    if (::stat(dir, &st) != 0) return std::nullopt;
    return st.st_uid;
  }

  bool claim(const ExecMessage& msg, AuthResult result) override {
    const Held& h = static_cast<const Held&>(msg);
    if (!h.perm) return true;
    platform::MutexLock lock(answer_mu_);
    Held::Answer& a = answer_of(h);
    if (a.answered) return false;
    a.claimed = result;
    return true;
  }

  std::optional<Error> failure() const override {
    platform::MutexLock lock(answer_mu_);
    return failure_;
  }

  uint64_t heartbeat_ns() const override { return heartbeat_ns_.load(); }

  // Only a group of permission events on the local file systems carries ignore marks: a
  // notification group has nothing to silence, and a stallable file system's contents are not
  // vouched for.
  void attach_ignore_marks(IgnoreMarks& marks) override {
    if (options_.mode != FanotifyMode::kAuthorise || stallable()) return;
    platform::MutexLock lock(answer_mu_);
    if (dead_) return;
    ignore_marks_ = &marks;
    marks.attach(kernel_, fan_fd_);
  }

 private:
  bool stallable() const { return options_.scope == MarkScope::kStallable; }

  // The stallable group's deadlines, kept apart from its reader, which a FUSE daemon can hold
  // inside `read()` (the kernel opens each event's file there). A read held past the deadline has
  // the user's FUSE connections that keep it waiting aborted, once for that read.
  void guard_loop() TERVAK_EXCLUDES(guard_mu_) {
    uint64_t handled_read = 0;
    platform::UniqueLock lock(guard_mu_);
    while (!guard_done_) {
      (void)guard_cv_.wait_until(guard_mu_, std::chrono::steady_clock::now() + kGuardEvery);
      if (guard_done_) break;
      lock.unlock();
      expire_overdue();
      const uint64_t since = reading_since_ns_.load();
      const uint64_t now = platform::monotonic_now_ns();
      if (since != 0 && since != handled_read && now > since &&
          now - since > options_.deadline_ns) {
        handled_read = since;
        const std::vector<std::string> aborted = abort_waiting_user_fuse();
        if (aborted.empty()) {
          diag::warn(kFanotifyLogTarget,
                     "the kernel's open of an exec's file is held past its deadline; no user's "
                     "FUSE connection was waiting to abort",
                     {{"held_ms", (now - since) / 1'000'000}});
        }
        for (const std::string& what : aborted) {
          diag::warn(kFanotifyLogTarget,
                     "aborted a user's FUSE connection that held the kernel's open of an exec's "
                     "file past its deadline; the kernel denies that exec",
                     {{"mount", what}, {"held_ms", (now - since) / 1'000'000}});
        }
      }
      lock.lock();
    }
  }

  // Ends the guard, the reader and the mount watcher; the closer goes last, in the destructor.
  // Called from the controlling thread only, once or more.
  void stop_threads() {
    stopping_.store(true);
    if (guard_.joinable()) {
      {
        platform::MutexLock lock(guard_mu_);
        guard_done_ = true;
      }
      guard_cv_.notify_all();
      guard_.join();
    }
    if (reader_.joinable()) {
      wake();
      reader_.join();
    }
    if (mount_watcher_.joinable()) {
      uint64_t one = 1;
      (void)!::write(mounts_wake_fd_, &one, sizeof one);
      mount_watcher_.join();
    }
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  Held::Answer& answer_of(const Held& h) TERVAK_REQUIRES(answer_mu_) { return h.answer; }

  // Marks the whole file system `point` lives on (an exec from any mount of it, in any mount
  // namespace, is seen). REQUIRES: the group open.
  Result<void> mark_locked(const std::string& point) TERVAK_REQUIRES(answer_mu_) {
    const uint64_t mask =
        options_.mode == FanotifyMode::kAuthorise ? FAN_OPEN_EXEC_PERM : FAN_OPEN_EXEC;
    if (kernel_.mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, point.c_str()) !=
        0) {
      return fail_os("mark " + point, errno);
    }
    return {};
  }

  static Result<std::string> read_mountinfo() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return fail("read /proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Marks file systems as they are mounted: the kernel flags /proc/self/mountinfo (POLLPRI) on
  // every change of this mount namespace's table. Runs on a thread of its own, never the one
  // that answers deadlines.
  void watch_mounts() {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      diag::warn(kFanotifyLogTarget,
                 "cannot follow the mount table; new file systems are not marked",
                 {{"error", std::string(std::strerror(errno))}});
      return;
    }
    // A mount made between `subscribe`'s reading and this open raised no flag here.
    bool changed = true;
    for (;;) {
      if (changed && !mark_new_file_systems()) break;
      pollfd fds[2] = {{fd, POLLPRI, 0}, {mounts_wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      changed = (fds[0].revents & (POLLPRI | POLLERR)) != 0;
    }
    ::close(fd);
  }

  // Marks each exec-capable file system of the mount table that the group has no mark on, as the
  // kernel lists the group's marks: a file system unmounted for good took its mark with it, and one
  // mounted later under its device number is another, marked anew. False once the marks are gone
  // for good.
  bool mark_new_file_systems() TERVAK_EXCLUDES(answer_mu_) {
    auto text = read_mountinfo();
    if (!text) return true;
    platform::MutexLock lock(answer_mu_);
    if (dead_ || unsubscribed_) return false;
    const std::set<std::string> marked = marked_devices(kernel_.marks(fan_fd_));
    for (const MountedFs& fs : marks_to_make(*text, marked, unmarkable_, options_.scope)) {
      if (auto made = mark_locked(fs.point); !made) {
        unmarkable_[fs.device] = fs.mount_id;
        diag::warn(kFanotifyLogTarget, "a new file system could not be marked",
                   {{"error", made.error().one_line()}});
      } else {
        diag::info(kFanotifyLogTarget, "marked a newly mounted file system", {{"path", fs.point}});
      }
    }
    return true;
  }

  Result<void> flush_marks_locked() TERVAK_REQUIRES(answer_mu_) {
    Result<void> out;
    for (unsigned int kind : {0u + FAN_MARK_MOUNT, 0u + FAN_MARK_FILESYSTEM, 0u}) {
      if (kernel_.mark(fan_fd_, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr) != 0 && out) {
        out = fail_os("remove marks", errno);
      }
    }
    return out;
  }

  // Answers once, and takes the message off the watchdog's list.
  Result<void> answer(const Held& h, AuthResult result) TERVAK_EXCLUDES(answer_mu_) {
    platform::MutexLock lock(answer_mu_);
    if (answer_of(h).answered) return fail("exec message {} already answered", h.seq_num);
    return answer_locked(h, result);
  }

  Result<void> answer_locked(const Held& h, AuthResult result) TERVAK_REQUIRES(answer_mu_) {
    answer_of(h).answered = true;
    std::erase(pending_, &h);
    // A closed group already let the exec go; its number may belong to another file by now.
    if (dead_) return fail("the fanotify group is closed");
    return write_response(h.event_fd, result);
  }

  // REQUIRES: the group open (not dead_).
  Result<void> write_response(int event_fd, AuthResult result) TERVAK_REQUIRES(answer_mu_) {
    fanotify_response r{};
    r.fd = event_fd;
    r.response = result == AuthResult::kAllow ? FAN_ALLOW : FAN_DENY;
    if (kernel_.write(fan_fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
      return fail_os("answer exec", errno);
    }
    return {};
  }

  bool muted(pid_t pid) TERVAK_EXCLUDES(muted_mu_) {
    platform::MutexLock lock(muted_mu_);
    return muted_.contains(pid);
  }

  // Milliseconds until `earliest` (a monotonic deadline) or the next heartbeat.
  static int poll_timeout(uint64_t earliest) {
    const uint64_t now = platform::monotonic_now_ns();
    if (earliest <= now) return 0;
    return static_cast<int>(std::min<uint64_t>((earliest - now + 999999) / 1000000, kHeartbeatMs));
  }

  // Answers every message whose deadline has come: the answer claimed for it, or allow. Returns
  // the earliest deadline still pending (UINT64_MAX when none).
  uint64_t expire_overdue() TERVAK_EXCLUDES(answer_mu_) {
    platform::MutexLock lock(answer_mu_);
    const uint64_t now = platform::monotonic_now_ns();
    std::vector<const Held*> due;
    uint64_t earliest = UINT64_MAX;
    for (const Held* h : pending_) {
      if (h->deadline_ns <= now) {
        due.push_back(h);
      } else {
        earliest = std::min(earliest, h->deadline_ns);
      }
    }
    for (const Held* h : due) {
      (void)answer_locked(*h, answer_of(*h).claimed.value_or(AuthResult::kAllow));
    }
    return earliest;
  }

  // The group is unusable: close it, so the kernel allows what it holds and asks nothing more,
  // and leave the failure for the owner, who ends the run with it.
  void die(Error error) TERVAK_EXCLUDES(answer_mu_) {
    platform::MutexLock lock(answer_mu_);
    if (dead_) return;
    dead_ = true;
    for (const Held* h : pending_) answer_of(*h).answered = true;
    pending_.clear();
    if (ignore_marks_ != nullptr) ignore_marks_->detach();
    ::close(fan_fd_);
    failure_ = std::move(error).context("fanotify delivery failed");
  }

  // Descriptors are closed off the delivery thread: closing a file can wait on its file system.
  void close_later(int fd) TERVAK_EXCLUDES(close_mu_) {
    bool first = false;
    try {
      platform::MutexLock lock(close_mu_);
      first = to_close_.empty();
      to_close_.push_back(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      open_fds_.fetch_sub(1);
      return;
    }
    // The closer waits only with nothing to close; it looks again before it waits.
    if (first) close_cv_.notify_one();
  }

  void close_loop() {
    platform::UniqueLock lock(close_mu_);
    for (;;) {
      while (!closer_done_ && to_close_.empty()) close_cv_.wait(close_mu_);
      if (to_close_.empty()) return;
      std::vector<int> batch(to_close_.begin(), to_close_.end());
      to_close_.clear();
      lock.unlock();
      for (int fd : batch) ::close(fd);
      const uint64_t before = open_fds_.fetch_sub(batch.size());
      // The reader stops reading when the budget is spent; tell it there is room again.
      if (before >= fd_budget_) wake();
      lock.lock();
    }
  }

  void run() TERVAK_EXCLUDES(pause_mu_) {
    read_events();
    // Whoever waits for a pause waits no longer once nothing is read any more.
    platform::MutexLock lock(pause_mu_);
    reader_paused_ = true;
    pause_cv_.notify_all();
  }

  void read_events() TERVAK_EXCLUDES(pause_mu_) {
    // 24 bytes an event: the buffer is also what bounds the descriptors one read can create.
    alignas(fanotify_event_metadata) char buf[8 * 1024];
    bool paused = false;
    // The earliest deadline pending when the watchdog last looked; those of messages queued since
    // are in arrived_by_ns_. One look at the pending list a turn.
    uint64_t pending_by_ns = expire_overdue();
    for (;;) {
      heartbeat_ns_.store(platform::monotonic_now_ns());
      // A pause is taken here, between two reads, so every event of the last read has reached
      // the handler before `pause` returns; deadlines are still kept below.
      if (!paused && pause_requested_.load()) {
        paused = true;
        platform::MutexLock lock(pause_mu_);
        reader_paused_ = true;
        pause_cv_.notify_all();
      }
      const uint64_t open = open_fds_.load();
      const uint64_t room = paused ? 0 : open < fd_budget_ ? fd_budget_ - open : 0;
      pollfd fds[2] = {{fan_fd_, static_cast<short>(room > 0 ? POLLIN : 0), 0},
                       {wake_fd_, POLLIN, 0}};
      const uint64_t by = std::min(pending_by_ns, std::exchange(arrived_by_ns_, UINT64_MAX));
      int n = ::poll(fds, 2, poll_timeout(by));
      if (n < 0 && errno != EINTR) return die(Error::os(errno, "poll the fanotify group"));
      if (fds[1].revents & POLLIN) {
        uint64_t drained;
        (void)!::read(wake_fd_, &drained, sizeof drained);
        if (stopping_.load()) return;
      }
      pending_by_ns = expire_overdue();
      if (n <= 0 || !(fds[0].revents & POLLIN) || room == 0) {
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
          return die(Error("the fanotify group reported an error"));
        }
        continue;
      }
      // A kernel without FAN_REPORT_FD_ERROR reports an event whose file it could not open for us
      // only as the error of the read that met it, and only when no event came before it in that
      // read (otherwise the read returns those and the error is lost). One event a read, then:
      // every such error is reported, and names exactly one exec.
      const size_t one = sizeof(fanotify_event_metadata);
      const size_t len_cap = fd_errors_ ? std::min<size_t>(sizeof buf, room * one) : one;
      // The kernel opens each event's file inside this read: the guard watches how long it takes.
      reading_since_ns_.store(platform::monotonic_now_ns());
      ssize_t len = kernel_.read(fan_fd_, buf, len_cap);
      reading_since_ns_.store(0);
      if (len < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EINTR) continue;
        // With FAN_REPORT_FD_ERROR such an event arrives as an event, so an error of the read is
        // the group's own. Without it the error is that of the open, denied by the kernel already,
        // whatever it is: the file system chooses it (a FUSE daemon any errno, EBADF, EINVAL and
        // EFAULT among them), so only the group itself can say it has failed.
        if (fd_errors_ || !kernel_.alive(fan_fd_)) {
          return die(Error::os(err, "read the fanotify group"));
        }
        // A notification held nothing: the exec ran, and only its report was lost.
        if (options_.mode == FanotifyMode::kAuthorise) {
          on_unopenable(0, err);
        } else {
          diag::warn(kFanotifyLogTarget,
                     "the kernel could not open an exec's file for the agent; that exec ran unseen",
                     {{"error", std::string(std::strerror(err))}});
        }
        continue;
      }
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
    const bool perm = (meta.mask & FAN_OPEN_EXEC_PERM) != 0;
    if (meta.fd < 0) {
      // FAN_REPORT_FD_ERROR: the kernel could not open the file for us, denied the exec itself
      // and holds nothing for an answer (it would refuse one naming no descriptor). A
      // notification carries nothing to record.
      if (perm) on_unopenable(meta.pid, fd_errors_ ? -meta.fd : 0);
      return;
    }
    const uint64_t held = open_fds_.fetch_add(1) + 1;
    if (meta.vers != FANOTIFY_METADATA_VERSION || muted(meta.pid)) {
      if (perm) (void)write_locked_response(meta.fd, AuthResult::kAllow);
      close_later(meta.fd);
      return;
    }
    Held* h = nullptr;
    try {
      h = new Held;
      h->event_fd = meta.fd;
      h->perm = perm;
      h->version = kFanotifyMessageVersion;
      h->deadline_ns = platform::monotonic_now_ns() + options_.deadline_ns;
      h->seq_num = next_seq_++;
      h->event_type = perm ? ExecEventType::kAuthExec : ExecEventType::kNotifyExec;
      h->process.pid = meta.pid;
      h->unseen_no_memory = std::exchange(unseen_no_memory_, 0);
      if (held > judged_cap_ && perm) {
        // Every descriptor meant for judged execs is taken: let this one go now and say so.
        // Reading the path through /proc walks only the kernel's name cache.
        (void)write_locked_response(meta.fd, AuthResult::kAllow);
        h->answer.answered = true;  // not shared yet: no lock needed
        h->perm = false;
        h->allowed_unjudged = AllowedUnjudged::kDescriptorCap;
        ExecProcess target;
        target.pid = meta.pid;
        target.executable.path = fd_path(meta.fd, &target.executable.path_truncated);
        h->target = std::move(target);
        close_later(std::exchange(h->event_fd, -1));
      } else if (perm) {
        platform::MutexLock lock(answer_mu_);
        pending_.push_back(h);
        arrived_by_ns_ = std::min(arrived_by_ns_, h->deadline_ns);
      }
    } catch (const std::bad_alloc&) {
      if (h != nullptr) {
        platform::MutexLock lock(answer_mu_);
        std::erase(pending_, h);
      }
      delete h;
      if (perm) (void)write_locked_response(meta.fd, AuthResult::kAllow);
      ::close(meta.fd);
      open_fds_.fetch_sub(1);
      ++unseen_no_memory_;
      return;
    }
    handler_(*this, *h);
    release(*h);
  }

  // Delivers an exec the kernel denied because it could not open its file for us, so that it is
  // recorded: already answered, with no descriptor and no path (the kernel gives neither), the
  // pid when known (0 otherwise) and the open's error.
  void on_unopenable(pid_t pid, int error) {
    if (pid != 0 && muted(pid)) return;
    Held* h = nullptr;
    try {
      h = new Held;
      h->version = kFanotifyMessageVersion;
      h->deadline_ns = platform::monotonic_now_ns();
      h->seq_num = next_seq_++;
      h->event_type = ExecEventType::kAuthExec;
      h->process.pid = pid;
      h->answer.answered = true;  // not shared yet: no lock needed
      h->denied_unopenable = error;
      ExecProcess target;
      target.pid = pid;
      h->target = std::move(target);
      h->unseen_no_memory = std::exchange(unseen_no_memory_, 0);
    } catch (const std::bad_alloc&) {
      delete h;
      ++unseen_no_memory_;
      return;
    }
    handler_(*this, *h);
    release(*h);
  }

  Result<void> write_locked_response(int event_fd, AuthResult result) TERVAK_EXCLUDES(answer_mu_) {
    platform::MutexLock lock(answer_mu_);
    if (dead_) return fail("the fanotify group is closed");
    return write_response(event_fd, result);
  }

  // The path of an open descriptor as /proc shows it; `truncated` when it could not be had whole.
  static std::string fd_path(int fd, bool* truncated) {
    // The kernel renders at most a page of path; a longer one fails to render at all.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(8192, '\0');
    ssize_t n = ::readlink(link, path.data(), path.size());
    if (n < 0) {
      *truncated = true;
      return {};
    }
    if (static_cast<size_t>(n) == path.size()) *truncated = true;
    path.resize(static_cast<size_t>(n));
    return path;
  }

  // With `cached`, the status is what the kernel already knows of the file, never asked of its
  // daemon or server.
  static ExecFile describe_fd(int fd, bool cached) {
    ExecFile file;
    file.fd = fd;
    struct statx stx {};
    const int flags = AT_EMPTY_PATH | (cached ? AT_STATX_DONT_SYNC : AT_STATX_SYNC_AS_STAT);
    if (::statx(fd, "", flags, STATX_BASIC_STATS, &stx) == 0) {
      const auto ns = [](const struct statx_timestamp& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
      };
      file.status = {static_cast<int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                     static_cast<uint64_t>(stx.stx_ino),
                     static_cast<int64_t>(stx.stx_size),
                     ns(stx.stx_mtime),
                     ns(stx.stx_ctime),
                     stx.stx_uid,
                     stx.stx_mode};
    }
    file.path = fd_path(fd, &file.path_truncated);
    return file;
  }

  static bool starts_with_shebang(int fd) {
    char head[2];
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  }

  FanotifyCalls& kernel_;
  const int fan_fd_;
  // The group reports an event whose file could not be opened as an event (FAN_REPORT_FD_ERROR).
  const bool fd_errors_;
  const int wake_fd_;
  const Handler handler_;
  const FanotifyOptions options_;
  // Descriptors exec events may hold at once, and how many of them judged execs may hold.
  uint64_t fd_budget_ = 0;
  uint64_t judged_cap_ = 0;
  // Delivery thread only.
  uint64_t next_seq_ = 0;
  // The earliest deadline of the messages queued since the reader last computed its wait.
  uint64_t arrived_by_ns_ = UINT64_MAX;
  uint64_t unseen_no_memory_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> pause_requested_{false};
  platform::Mutex pause_mu_;
  platform::CondVar pause_cv_;
  // The reader reads nothing more (paused, or ended).
  bool reader_paused_ TERVAK_GUARDED_BY(pause_mu_) = false;
  std::atomic<uint64_t> heartbeat_ns_{0};
  // Event descriptors not yet closed.
  std::atomic<uint64_t> open_fds_{0};

  mutable platform::Mutex answer_mu_;
  // Unanswered permission messages.
  std::vector<const Held*> pending_ TERVAK_GUARDED_BY(answer_mu_);
  // fan_fd_ is closed.
  bool dead_ TERVAK_GUARDED_BY(answer_mu_) = false;
  // Marks are gone for good.
  bool unsubscribed_ TERVAK_GUARDED_BY(answer_mu_) = false;
  // Devices whose mark failed, with the mount it was tried through (the mount watcher's).
  std::map<std::string, std::string> unmarkable_ TERVAK_GUARDED_BY(answer_mu_);
  int mounts_wake_fd_ = -1;
  std::thread mount_watcher_;
  std::optional<Error> failure_ TERVAK_GUARDED_BY(answer_mu_);
  // Detached before fan_fd_ is closed.
  IgnoreMarks* ignore_marks_ TERVAK_GUARDED_BY(answer_mu_) = nullptr;
  platform::Mutex muted_mu_;
  std::set<pid_t> muted_ TERVAK_GUARDED_BY(muted_mu_);

  platform::Mutex close_mu_;
  platform::CondVar close_cv_;
  std::deque<int> to_close_ TERVAK_GUARDED_BY(close_mu_);
  bool closer_done_ TERVAK_GUARDED_BY(close_mu_) = false;
  std::thread closer_;
  std::thread reader_;

  // When the reader's current read began (monotonic ns); 0 when it is not reading.
  std::atomic<uint64_t> reading_since_ns_{0};
  platform::Mutex guard_mu_;
  platform::CondVar guard_cv_;
  bool guard_done_ TERVAK_GUARDED_BY(guard_mu_) = false;
  std::thread guard_;
};

}  // namespace

Result<GroupFlags> group_flags(FanotifyCalls& kernel, int fd) {
  // "fanotify flags:%x event-flags:%x", the first line the kernel writes for a group.
  const std::string info = kernel.marks(fd);
  constexpr std::string_view kKey = "fanotify flags:";
  const size_t at = info.find(kKey);
  if (at == std::string::npos) {
    return fail(ErrorKind::kInvalidInput, "descriptor {} is not a fanotify group", fd);
  }
  const unsigned long flags = std::strtoul(info.c_str() + at + kKey.size(), nullptr, 16);
  GroupFlags out;
  const unsigned long cls = flags & (FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT);
  out.mode = cls == FAN_CLASS_NOTIF ? FanotifyMode::kNotify : FanotifyMode::kAuthorise;
  out.fd_errors = (flags & kFanReportFdError) != 0;
  return out;
}

Result<void> ignore_execs_of(FanotifyCalls& kernel, int group, int file_fd) {
  // FAN_MARK_IGNORED_MASK rather than FAN_MARK_IGNORE: every kernel with exec permission events
  // has it. An inode's ignore mask also silences the group's file-system marks for that inode.
  if (kernel.mark(group, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_EXEC_PERM, file_fd,
                  nullptr) != 0) {
    return fail_os("ignore the execs of a file", errno);
  }
  return {};
}

Result<void> drop_inode_marks(FanotifyCalls& kernel, int group) {
  // FAN_MARK_FLUSH without FAN_MARK_MOUNT or FAN_MARK_FILESYSTEM removes inode marks only.
  if (kernel.mark(group, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) {
    return fail_os("remove the group's inode marks", errno);
  }
  return {};
}

namespace {

// The client over the group `fan_fd`, which it owns from the call on: a failure closes it, and
// the kernel allows what it held.
ClientResult client_over(ExecAuthClient::Handler handler, FanotifyOptions options,
                         FanotifyCalls& kernel, int fan_fd, bool fd_errors) {
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(fan_fd);
    return std::unexpected(ClientError{ClientFailure::kInternal, Error::os(err, "eventfd")});
  }
  return std::make_unique<FanotifyClient>(kernel, fan_fd, fd_errors, wake_fd, std::move(handler),
                                          std::move(options));
}

// Owns `fan_fd` from the call on, as `client_over` does.
ClientResult adopt_group(ExecAuthClient::Handler handler, FanotifyOptions options,
                         FanotifyCalls& kernel, int fan_fd) {
  const auto refuse = [fan_fd](ClientFailure failure, Error error) {
    ::close(fan_fd);
    return std::unexpected(ClientError{failure, std::move(error)});
  };
  auto flags = group_flags(kernel, fan_fd);
  if (!flags) return refuse(ClientFailure::kInvalidArgument, flags.error());
  if (flags->mode != options.mode) {
    return refuse(ClientFailure::kInvalidArgument,
                  Error("the handed group was made for the other mode", ErrorKind::kInvalidInput));
  }
  // Closed with the client, and by no later exec.
  if (::fcntl(fan_fd, F_SETFD, FD_CLOEXEC) != 0) {
    return refuse(ClientFailure::kInternal, Error::os(errno, "take over the fanotify group"));
  }
  return client_over(std::move(handler), std::move(options), kernel, fan_fd, flags->fd_errors);
}

}  // namespace

ClientResult new_fanotify_client(ExecAuthClient::Handler handler, FanotifyOptions options) {
  const unsigned int cls =
      options.mode == FanotifyMode::kAuthorise ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF;
  FanotifyCalls& kernel = options.kernel != nullptr ? *options.kernel : system_fanotify_calls();
  if (options.group) {
    const int fd = *options.group;
    return adopt_group(std::move(handler), std::move(options), kernel, fd);
  }
  // An unlimited queue: an overflow would let execs through unseen. What the kernel then holds is
  // bounded by the processes that can exec at once. Unlimited marks: the ignore marks of the
  // host's programs (ignore_marks.h) are one an inode, and evictable.
  const unsigned int flags =
      cls | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
  const unsigned int event_f_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  // Kernels that do not know FAN_REPORT_FD_ERROR refuse it with EINVAL; they are asked again
  // without it (and report a file they cannot open as an error of the read instead).
  bool fd_errors = true;
  int fan_fd = kernel.init(flags | kFanReportFdError, event_f_flags);
  if (fan_fd < 0 && errno == EINVAL) {
    fd_errors = false;
    fan_fd = kernel.init(flags, event_f_flags);
  }
  if (fan_fd < 0) {
    int err = errno;
    ClientFailure failure = ClientFailure::kInternal;
    if (err == EPERM) failure = ClientFailure::kNotPrivileged;
    if (err == EINVAL || err == ENOSYS) failure = ClientFailure::kInvalidArgument;
    if (err == EMFILE) failure = ClientFailure::kTooManyClients;
    return std::unexpected(ClientError{failure, Error::os(err, "create the fanotify group")});
  }
  return client_over(std::move(handler), std::move(options), kernel, fan_fd, fd_errors);
}

}  // namespace tervak::exec
