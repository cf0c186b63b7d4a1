/*
 * Loads a BPF program through its libbpf skeleton, attaches it and exposes its maps and ring
 * buffer as a NativeCodeMaps object. load_hook opens and loads the skeleton, then has BpfHook
 * write the settings and attach, in that order, because the maps exist only after the load and the
 * settings must be in place before the first hooked call. Afterwards the agent's calls become map
 * updates and deletes, while the kernel's records come back through poll. A build without libbpf
 * gets stubs with the same signatures, so callers need no #if.
 */
#include "hook/bpf_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/diag.h"

#if TERVAK_HAVE_BPF_HOOK
#include <bpf/libbpf.h>

#include "hook/hook_abi.h"
#include "hook/native_code.skel.h"
#endif

namespace tervak::hook {

namespace {

constexpr char kLogTarget[] = "tervak_enforcer::hook";

}  // namespace

HookScope scope_from_env() {
  HookScope scope;
  if (const char* cg = std::getenv(kHookCgroupEnv); cg != nullptr && *cg != '\0') scope.cgroup = cg;
  return scope;
}

#if !TERVAK_HAVE_BPF_HOOK

bool hook_built() { return false; }

Result<std::unique_ptr<NativeCodeMaps>> load_hook(const HookScope&, bool) {
  return fail(ErrorKind::kUnsupported,
              "this build has no kernel hook (clang, bpftool, libbpf or the kernel's BTF were "
              "missing when it was built)");
}

#else

namespace {

// Routes libbpf's own messages, verifier output included, to the diagnostics at debug level.
// libbpf's debug chatter is dropped before any formatting.
int libbpf_to_diag(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(line, sizeof(line), format, copy);
  va_end(copy);
  // vsnprintf returns the length the whole message needed, not what fit, so the length is clamped:
  // a 600-byte message gives n = 600 but only 511 characters are in the buffer. An error (negative
  // n) gives an empty text.
  std::string text(line, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  diag::debug(kLogTarget, "libbpf", {{"message", text}});
  return 0;
}

// The agent's pid namespace: its inode number and its depth (how many namespaces above it the
// kernel numbers a process in, from /proc/self/status's NSpid).
struct PidNs {
  uint32_t inum = 0;
  uint32_t level = 0;
};

Result<uint32_t> ns_inum(const char* path) {
  // stat follows the /proc namespace link to the namespace itself, whose inode number is the one
  // the hook reads from the kernel's ns.inum.
  struct stat st {};
  if (::stat(path, &st) != 0) return fail(Error::os(errno, fmt::format("stat {}", path)));
  return static_cast<uint32_t>(st.st_ino);
}

Result<PidNs> own_pid_ns() {
  PidNs ns;
  TERVAK_ASSIGN_OR_RETURN(ns.inum, ns_inum("/proc/self/ns/pid"));
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::string pid;
    uint32_t count = 0;
    while (fields >> pid) ++count;
    if (count == 0) break;
    // NSpid counts from the namespace of the /proc mount down; the kernel's level counts from
    // the initial namespace. They agree where /proc is the initial namespace's or the agent's
    // own, the two mounts an agent runs with.
    ns.level = count - 1;
    return ns;
  }
  return fail("no NSpid line in /proc/self/status");
}

// Takes either sign, since libbpf calls return a negative errno while errno itself is positive:
// -13 and 13 both become error 13.
Error os_failure(int err, std::string what) { return Error::os(err < 0 ? -err : err, what); }

// A file's change stamp as the hook's maps hold it.
tervak_file_stamp map_stamp(const Stamp& stamp) {
  return {.size = stamp.size,
          .mtime_sec = stamp.mtime_sec,
          .ctime_sec = stamp.ctime_sec,
          .mtime_nsec = stamp.mtime_nsec,
          .ctime_nsec = stamp.ctime_nsec};
}

class BpfHook final : public NativeCodeMaps {
 public:
  // Takes ownership of the skeleton, which the destructor destroys, so an object whose load,
  // configuration or start failed cleans up the same way as a running one.
  explicit BpfHook(tervak_native_code* skel) : skel_(skel) {}
  ~BpfHook() override {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    // Detaches every link and closes every map and program: nothing was pinned.
    tervak_native_code__destroy(skel_);
  }
  BpfHook(const BpfHook&) = delete;
  BpfHook& operator=(const BpfHook&) = delete;

  // Needs a loaded skeleton and must run before start(). The scope entry is written before the
  // settings that refer to it, and a failure on the way returns with `active` still 0 in the
  // kernel's map.
  Result<void> configure(const HookScope& scope, bool enforcing) {
    TERVAK_ASSIGN_OR_RETURN(PidNs pidns, own_pid_ns());
    TERVAK_ASSIGN_OR_RETURN(uint32_t userns, ns_inum("/proc/self/ns/user"));
    config_ = {};
    config_.active = 1;
    config_.enforce = enforcing ? 1 : 0;
    config_.pidns_inum = pidns.inum;
    config_.pidns_level = pidns.level;
    config_.userns_inum = userns;
    // getpid() answers in the agent's own pid namespace, the same numbering pid_in_scope uses, so
    // the hook can recognise the agent and leave it unjudged.
    config_.agent_pid = static_cast<uint32_t>(::getpid());
    if (scope.cgroup) {
      const int fd = ::open(scope.cgroup->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail(Error::os(errno, fmt::format("open cgroup {}", *scope.cgroup)));
      const uint32_t zero = 0;
      // A cgroup array takes a descriptor as its value and the kernel keeps its own reference to
      // the cgroup, so the descriptor can be closed right after the update.
      const uint32_t value = static_cast<uint32_t>(fd);
      const int rc = bpf_map__update_elem(skel_->maps.tervak_scope, &zero, sizeof(zero), &value,
                                          sizeof(value), BPF_ANY);
      ::close(fd);
      if (rc != 0) {
        return fail(os_failure(rc, fmt::format("scope the hook to cgroup {}", *scope.cgroup)));
      }
      config_.cgroup_scoped = 1;
    }
    return write_config();
  }

  Result<void> start() {
    if (const int rc = tervak_native_code__attach(skel_); rc != 0) {
      return fail(os_failure(rc, "attach the kernel hook"));
    }
    // Records made between the attach and this call wait in the kernel's ring buffer until the
    // first poll.
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.tervak_reports), &BpfHook::on_record, this,
                             nullptr);
    if (ring_ == nullptr) return fail(os_failure(errno, "open the hook's ring buffer"));
    return {};
  }

  Result<void> set_enforcing(bool enforcing) override {
    // The map update replaces the whole entry, so the change is made in config_, which still holds
    // the scope and namespace fields from configure().
    config_.enforce = enforcing ? 1 : 0;
    return write_config();
  }

  Result<void> mark(uint64_t dev, Superblock what) override {
    // The enum's values are the map's flag bits: kVouched is 3, TERVAK_SB_MARKED (1) with
    // TERVAK_SB_VOUCH_OWNER (2). Marking a device again replaces its flags.
    const uint32_t flags = static_cast<uint32_t>(what);
    return update(skel_->maps.tervak_superblocks, &dev, sizeof(dev), &flags, sizeof(flags),
                  "mark a superblock");
  }

  Result<void> unmark(uint64_t dev) override {
    return remove(skel_->maps.tervak_superblocks, &dev, sizeof(dev), "unmark a superblock");
  }

  Result<void> allow(const FileKey& file, const Stamp& stamp) override {
    const tervak_file_key key{file.dev, file.ino};
    const tervak_file_stamp value = map_stamp(stamp);
    // The hook compares this stamp with the file's current one, so a changed file stops passing
    // without a forget(); allowing it again overwrites the old stamp.
    return update(skel_->maps.tervak_allowed, &key, sizeof(key), &value, sizeof(value),
                  "allow a file");
  }

  Result<void> forget(const FileKey& file) override {
    const tervak_file_key key{file.dev, file.ino};
    return remove(skel_->maps.tervak_allowed, &key, sizeof(key), "forget a file");
  }

  // The map calls are system calls on the map's descriptor: safe from any thread.
  Result<void> vouch_unasked(const FileKey& file, const Stamp& stamp) override {
    // An entry here grants nothing: it makes judge_ignored check the file, which it passes over
    // when there is no entry.
    const tervak_file_key key{file.dev, file.ino};
    const tervak_file_stamp value = map_stamp(stamp);
    return update(skel_->maps.tervak_ignored, &key, sizeof(key), &value, sizeof(value),
                  "vouch for a file the exec listener no longer asks about");
  }

  Result<void> forget_unasked(const FileKey& file) override {
    const tervak_file_key key{file.dev, file.ino};
    return remove(skel_->maps.tervak_ignored, &key, sizeof(key),
                  "forget a file the exec listener no longer asks about");
  }

  Result<size_t> poll(int timeout_ms, const std::function<void(const Report&)>& sink) override {
    // on_record runs inside ring_buffer__poll, on this thread, so the pointer to the caller's sink
    // is needed only for the length of that call.
    sink_ = &sink;
    const int n = ring_buffer__poll(ring_, timeout_ms);
    sink_ = nullptr;
    // A signal that interrupts the wait is no failure; it counts as zero reports.
    if (n < 0 && n != -EINTR) return fail(os_failure(n, "read the hook's reports"));
    return static_cast<size_t>(n < 0 ? 0 : n);
  }

  uint64_t lost() override {
    const uint32_t zero = 0;
    uint64_t n = 0;
    if (bpf_map__lookup_elem(skel_->maps.tervak_lost, &zero, sizeof(zero), &n, sizeof(n), 0) != 0) {
      // A failed lookup reads the same as no loss.
      return 0;
    }
    return n;
  }

 private:
  // Called by libbpf once for each record, with the BpfHook given to ring_buffer__new. Returning 0
  // keeps the poll going; the record's memory belongs to the ring buffer, so everything is copied
  // into the Report.
  static int on_record(void* self, void* data, size_t size) {
    auto* hook = static_cast<BpfHook*>(self);
    if (size < sizeof(tervak_hook_report) || hook->sink_ == nullptr) return 0;
    const auto* r = static_cast<const tervak_hook_report*>(data);
    Report report;
    report.file = FileKey{r->file.dev, r->file.ino};
    report.stamp = Stamp{.size = r->stamp.size,
                         .mtime_sec = r->stamp.mtime_sec,
                         .mtime_nsec = r->stamp.mtime_nsec,
                         .ctime_sec = r->stamp.ctime_sec,
                         .ctime_nsec = r->stamp.ctime_nsec};
    report.pid = static_cast<pid_t>(r->pid);
    report.uid = r->uid;
    // A kind or reason outside the known values falls through to kMmap or kUnjudged.
    report.kind = r->kind == TERVAK_REPORT_MPROTECT ? ReportKind::kMprotect
                  : r->kind == TERVAK_REPORT_EXEC   ? ReportKind::kExec
                                                    : ReportKind::kMmap;
    report.why = r->why == TERVAK_WHY_UNMARKED ? ReportWhy::kUnmarked
                 : r->why == TERVAK_WHY_WRITER ? ReportWhy::kWriter
                                               : ReportWhy::kUnjudged;
    report.refused = r->refused != 0;
    // path_len counts the terminating NUL: "/a/b" arrives as 5 and gives 4 characters. Lengths 0
    // and 1 carry no text and leave the path absent.
    if (r->path_len > 1 && r->path_len <= sizeof(r->path)) {
      report.path.emplace(r->path, r->path_len - 1);
    }
    (*hook->sink_)(report);
    return 0;
  }

  Result<void> write_config() {
    const uint32_t zero = 0;
    return update(skel_->maps.tervak_config, &zero, sizeof(zero), &config_, sizeof(config_),
                  "configure the kernel hook");
  }

  static Result<void> update(bpf_map* map, const void* key, size_t key_size, const void* value,
                             size_t value_size, const char* what) {
    if (const int rc = bpf_map__update_elem(map, key, key_size, value, value_size, BPF_ANY);
        rc != 0) {
      return fail(os_failure(rc, what));
    }
    return {};
  }

  static Result<void> remove(bpf_map* map, const void* key, size_t key_size, const char* what) {
    const int rc = bpf_map__delete_elem(map, key, key_size, 0);
    // Removing an entry that is not there succeeds, so callers may forget or unmark twice.
    if (rc != 0 && rc != -ENOENT) return fail(os_failure(rc, what));
    return {};
  }

  tervak_native_code* skel_;
  ring_buffer* ring_ = nullptr;
  tervak_hook_config config_{};
  const std::function<void(const Report&)>* sink_ = nullptr;
};

}  // namespace

bool hook_built() { return true; }

Result<std::unique_ptr<NativeCodeMaps>> load_hook(const HookScope& scope, bool enforcing) {
  // The print callback is process-wide and is set first, so that messages from the open and load
  // reach the diagnostics too.
  libbpf_set_print(libbpf_to_diag);
  tervak_native_code* skel = tervak_native_code__open();
  if (skel == nullptr) return fail(os_failure(errno, "open the kernel hook"));
  // Ownership passes to the object before the load, so each early return below destroys the
  // skeleton.
  auto hook = std::make_unique<BpfHook>(skel);
  if (const int rc = tervak_native_code__load(skel); rc != 0) {
    return fail(os_failure(rc, "load the kernel hook (the kernel refused the BPF LSM program)"));
  }
  TERVAK_TRY(hook->configure(scope, enforcing));
  // The superblock map is still empty here: when enforcing, executable mappings and execs by the
  // processes in scope are refused as unmarked until the caller marks their file systems.
  TERVAK_TRY(hook->start());
  return std::unique_ptr<NativeCodeMaps>(std::move(hook));
}

#endif

}  // namespace tervak::hook
