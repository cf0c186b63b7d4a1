// What one user's FUSE daemon holding the kernel's open of an exec's file for the agent costs
// everyone else's program starts. Root's program (a copy of /bin/true on a tmpfs this program
// mounts, allowed by digest under a default-deny policy) is started by fork + exec + wait, p50
// and p99, under `tervak-enforcer enforce --os-allow`:
//   idle  with the tests' FUSE daemon (tervak-fuse-fixture) mounted beside the tmpfs and both
//         named in TERVAK_FANOTIFY_MOUNTS, nothing held (before the exec below, and after the
//         daemon has let it go);
//   held  the same agent while that daemon, served as uid 65534 with allow_other, holds the
//         open the kernel makes for the agent's group of the file systems others can stall
//         (--stall-open --match '!exec') of an exec a process of uid 65534 makes of a program
//         on the mount; the daemon has logged that it holds it before the first sample;
//   bare  the same loop with no agent.
// Printed: each phase's p50 and p99, what the agent adds to each, and held/idle of the added and
// of the total p50 (the goal: at most 1.2, since that group's threads are its own and no local
// exec waits behind them).
//
// The phases run in rounds, each a share of the samples, so the machine's drift falls on every
// phase alike: bare, the daemon and the agent started, idle, held, the open let go (SIGUSR1),
// idle, the daemon and the agent stopped, bare; each phase's halves lie either side of the held
// phase, so a drift over the round weighs on them alike. A held open lasts until the agent's
// guard aborts the connection at the exec's deadline (kFanotifyDeadlineNs); the held phase of a
// round ends well before that, and a round whose open was not held throughout (the held exec
// ended, the agent reports an abort) fails the run. Besides the pooled figures, held/idle of the
// added p50 of each round shows the spread, and each phase's share of time in which the machine
// was short of CPU (/proc/pressure/cpu) tells a round slowed by others' work on the machine.
//
// Nothing here touches the FUSE mount itself: a request the daemon holds blocks its caller in the
// kernel, unkillably once the daemon has read it. Only the held exec's child does, and it is
// freed when the daemon lets the open go (SIGUSR1) or goes (SIGTERM, then SIGKILL: its /dev/fuse
// descriptor closing ends the connection, and the kernel denies that exec).
//
// Everything runs in a mount namespace of its own, so that the mounts go with the last process
// of the run whatever stops it; the daemon and the agent get SIGTERM should this program die.
// Every ordinary exit and SIGINT, SIGTERM or SIGHUP stop the daemon, the held exec's child and
// the agent, unmount and remove the directories.
//
// Usage (as root): fuse_stall_bench [dir] [samples per phase] [rounds]
// Defaults 1000 and 10. The data directory goes to `dir` (default: a new directory under the
// current one, which should be on the disk the agent's data would live on), removed at exit. The
// agent is TERVAK_ENFORCER, or ../src/agent/tervak-enforcer beside this program; the daemon is
// the one built with the tests.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "exec/fanotify.h"
#include "platform/mount_table.h"
#include "support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tervak::bench::percentile;
using tervak::bench::spawn;
using tervak::bench::start_ms;
namespace fs = std::filesystem;

// Set by bench/CMakeLists.txt: the daemon as the tests build it.
constexpr const char* kFixture = TERVAK_FUSE_FIXTURE_PROGRAM;
// The ordinary account that serves the FUSE mount and makes the held exec.
constexpr uid_t kNobody = 65534;
// The program on the FUSE mount whose exec is held.
constexpr const char* kHeldName = "held";
// Bounds on what takes milliseconds when all is well; reached only when something is wrong.
constexpr auto kStartBound = 20s;
constexpr auto kStopBound = 5s;
// The held phase of a round ends within this share of the exec's deadline after the daemon
// said it holds the open, well before the agent's guard (which looks every 50 ms) aborts it.
constexpr double kHeldShareOfDeadline = 0.6;

// Set by the signal thread before it cleans up and ends the program.
std::atomic<bool> g_signalled{false};

// Fails the run, unless a stop signal is being handled: what fails then is only what the
// cleanup took away, and the signal thread ends the program.
[[noreturn]] void die(const std::string& what) {
  if (g_signalled.load()) {
    for (;;) ::pause();
  }
  tervak::bench::die(what);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t line_count(const std::string& path) {
  const std::string text = read_all(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

bool is_mounted(const std::string& point) {
  const std::vector<tervak::platform::MountEntry> mounts = tervak::platform::current_mounts();
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const auto& m) { return m.mount_point == point; });
}

// Anything mounted at or under `dir`: what a recursive removal must never walk into.
bool mounted_under(const std::string& dir) {
  const std::vector<tervak::platform::MountEntry> mounts = tervak::platform::current_mounts();
  return std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) {
    return m.mount_point == dir || m.mount_point.starts_with(dir + "/");
  });
}

// Waits at most `bound` for `pid` to end; whether it did (or is no child of ours).
bool reap_within(pid_t pid, std::chrono::milliseconds bound, int* status = nullptr) {
  const auto give_up = Clock::now() + bound;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = st;
      return true;
    }
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// What is cleaned up however the program ends. Reached from the exit path and from the signal
// thread, one at a time.
struct Cleanup {
  std::mutex mu;
  pid_t fixture = -1;
  int connection = -1;  // the fixture's /sys/fs/fuse/connections/N
  std::string fuse_mount;
  pid_t held = -1;  // the child whose exec the daemon holds
  pid_t agent = -1;
  std::string tmpfs;
  std::string root;
} g_cleanup;

void abort_connection(int connection) {
  if (connection < 0) return;
  // Present only while the kernel holds the connection (and fusectl is mounted); without it the
  // daemon's death alone ends the connection.
  const std::string abort = fmt::format("/sys/fs/fuse/connections/{}/abort", connection);
  const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

// The daemon first: while it lives, the held exec's child, and the agent's reader inside the
// kernel's open, cannot end. REQUIRES: g_cleanup.mu.
void stop_fixture_locked() {
  Cleanup& c = g_cleanup;
  if (c.fixture > 0) {
    ::kill(c.fixture, SIGTERM);
    if (!reap_within(c.fixture, kStopBound)) {
      abort_connection(c.connection);
      ::kill(c.fixture, SIGKILL);
      reap_within(c.fixture, kStopBound);
    }
    c.fixture = -1;
  }
  abort_connection(c.connection);
  c.connection = -1;
  if (!c.fuse_mount.empty()) {
    // The daemon's root keeper detaches the mount as it goes; this covers one that could not.
    if (is_mounted(c.fuse_mount)) ::umount2(c.fuse_mount.c_str(), MNT_DETACH);
    c.fuse_mount.clear();
  }
  if (c.held > 0) {
    ::kill(c.held, SIGKILL);
    reap_within(c.held, kStopBound);
    c.held = -1;
  }
}

void cleanup() {
  Cleanup& c = g_cleanup;
  std::lock_guard lock(c.mu);
  stop_fixture_locked();
  if (c.agent > 0) {
    ::kill(c.agent, SIGTERM);
    if (!reap_within(c.agent, kStopBound)) {
      ::kill(c.agent, SIGKILL);
      reap_within(c.agent, kStopBound);
    }
    c.agent = -1;
  }
  if (!c.tmpfs.empty()) {
    ::umount2(c.tmpfs.c_str(), MNT_DETACH);
    c.tmpfs.clear();
  }
  if (!c.root.empty()) {
    // Never into a mount that is still there (a FUSE mount would be asked, and could hold us).
    if (!mounted_under(c.root)) {
      std::error_code ec;
      fs::remove_all(c.root, ec);
    } else {
      std::fprintf(stderr, "fuse_stall_bench: left %s, something is still mounted under it\n",
                   c.root.c_str());
    }
    c.root.clear();
  }
}

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which cleans up and ends the
// program; every other thread has them blocked. Call before any thread or child exists.
void take_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) die("block the stop signals");
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    g_signalled.store(true);
    cleanup();
    std::fprintf(stderr, "fuse_stall_bench: stopped by signal %d; cleaned up\n", sig);
    ::_exit(128 + sig);
  }).detach();
}

// The environment for the programs this one starts: its own, less every TERVAK_ variable, plus
// `extra`.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TERVAK_")) env.emplace_back(*e);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `args` (argv[0] the program) with standard input from /dev/null, standard output to
// `out_fd` and standard error to `err_path` (created or truncated; `out_fd` < 0: both there).
// The child gets SIGTERM when this program dies, and has the stop signals unblocked.
pid_t start_child(std::vector<std::string> args, std::vector<std::string> env, int out_fd,
                  const std::string& err_path) {
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (err < 0 || null < 0) die("open " + err_path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: this program has another thread.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out_fd >= 0 ? out_fd : err, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err);
  ::close(null);
  if (pid < 0) die(fmt::format("fork for {}: {}", args[0], std::strerror(errno)));
  return pid;
}

std::string enforcer_path() {
  if (const char* env = std::getenv("TERVAK_ENFORCER")) return env;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../src/agent/tervak-enforcer")
      .lexically_normal();
}

// The daemon, served as kNobody, mounted on `mnt` (an empty directory kNobody owns) with one
// program, kHeldName; returns when the kernel has connected. Its log goes to `log`.
void start_fixture(const std::string& mnt, const std::string& log) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const std::string as = fmt::format("{}:{}", kNobody, kNobody);
  {
    std::lock_guard lock(g_cleanup.mu);
    g_cleanup.fuse_mount = mnt;
    g_cleanup.fixture = start_child(
        {kFixture, "--as", as, "--mount", mnt, "--file", std::string(kHeldName) + "=/bin/true",
         "--match", "!exec", "--stall-open", "--allow-other"},
        child_env({}), out[1], log);
  }
  ::close(out[1]);
  // "ready N\n", then EOF; EOF alone when the daemon failed.
  std::string said;
  const auto give_up = Clock::now() + kStartBound;
  while (said.find('\n') == std::string::npos && Clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!said.starts_with("ready ") || !said.ends_with("\n")) {
    die("the FUSE daemon did not become ready; it logged:\n" + read_all(log));
  }
  std::lock_guard lock(g_cleanup.mu);
  g_cleanup.connection = std::atoi(said.c_str() + 6);
}

// Waits at most `bound` for `needle` in the file `log`; whether it came.
bool wait_for_log(const std::string& log, const std::string& needle,
                  std::chrono::milliseconds bound) {
  const auto give_up = Clock::now() + bound;
  for (;;) {
    if (read_all(log).find(needle) != std::string::npos) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Every held request answered, and none held from then on.
void release_fixture() {
  std::lock_guard lock(g_cleanup.mu);
  if (g_cleanup.fixture > 0) ::kill(g_cleanup.fixture, SIGUSR1);
}

// A child that becomes kNobody (groups dropped) and execs `path`, a program on the FUSE mount.
pid_t start_held_exec(const std::string& path) {
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  if (pid < 0) die("fork for the held exec");
  std::lock_guard lock(g_cleanup.mu);
  g_cleanup.held = pid;
  return pid;
}

// Starts the agent watching `marks` and waits until it answers execs (an exec of `probe` is
// recorded past the `log`'s first `before` lines).
void start_agent(const std::string& enforcer, const tervak::bench::Host& host,
                 const std::string& marks, const std::string& out, const std::string& probe) {
  const std::string log = host.data + "/events.log";
  const size_t before = line_count(log);
  {
    std::lock_guard lock(g_cleanup.mu);
    g_cleanup.agent =
        start_child({enforcer, "enforce", "--os-allow", "--data", host.data, "--inbox", host.inbox},
                    child_env({"TERVAK_FANOTIFY_MOUNTS=" + marks}), -1, out);
  }
  for (int i = 0; i < 400; ++i) {
    start_ms(probe);
    if (line_count(log) > before) return;
    int status = 0;
    if (::waitpid(g_cleanup.agent, &status, WNOHANG) == g_cleanup.agent) {
      g_cleanup.agent = -1;
      die("the agent ended at start: " + read_all(out));
    }
    std::this_thread::sleep_for(50ms);
  }
  die("the agent never recorded an exec: " + read_all(out));
}

void stop_agent(const std::string& out) {
  pid_t agent;
  {
    std::lock_guard lock(g_cleanup.mu);
    agent = std::exchange(g_cleanup.agent, -1);
  }
  ::kill(agent, SIGTERM);
  int status = 0;
  if (!reap_within(agent, 4 * kStartBound, &status)) {
    ::kill(agent, SIGKILL);
    reap_within(agent, kStopBound);
    die("the agent did not stop on SIGTERM: " + read_all(out));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the agent did not stop cleanly: " + read_all(out));
  }
}

// The agent's threads as "name:wchan", for the report of what they wait on while the open is
// held.
std::string thread_states(pid_t pid) {
  const std::string task = fmt::format("/proc/{}/task", pid);
  std::vector<std::string> states;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(task, ec)) {
    std::string name = read_all(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string wchan = read_all(entry.path() / "wchan");
    std::string state;
    std::istringstream stat(read_all(entry.path() / "stat"));
    // pid (comm) state ...: the comm may hold spaces, the state follows its last ')'.
    const std::string s = stat.str();
    if (const size_t close = s.rfind(')'); close != std::string::npos && close + 2 < s.size()) {
      state = s.substr(close + 2, 1);
    }
    states.push_back(fmt::format("{}:{}:{}", name, state, wchan.empty() ? "-" : wchan));
  }
  std::sort(states.begin(), states.end());
  std::string out;
  for (const auto& s : states) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Microseconds in which some task on the machine waited for a CPU (/proc/pressure/cpu,
// "some"); 0 where the kernel keeps no such account.
uint64_t cpu_stall_us() {
  const std::string text = read_all("/proc/pressure/cpu");
  const size_t at = text.find("total=");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 6, nullptr, 10);
}

// How much of a phase's time the machine was short of CPU: what tells a round others' work
// slowed apart from one the agent did.
struct Pressure {
  uint64_t stall_us = 0;
  double wall_ms = 0;
  double percent() const { return wall_ms > 0 ? stall_us / 10.0 / wall_ms : 0; }
  void add(const Pressure& p) {
    stall_us += p.stall_us;
    wall_ms += p.wall_ms;
  }
};

// Adds the time from its making to its end, and the machine's CPU stall in it, to `into`.
class PressureSpan {
 public:
  explicit PressureSpan(Pressure& into) : into_(into) {}
  ~PressureSpan() {
    into_.stall_us += cpu_stall_us() - stall0_;
    into_.wall_ms += ms_since(t0_);
  }
  PressureSpan(const PressureSpan&) = delete;
  PressureSpan& operator=(const PressureSpan&) = delete;

 private:
  Pressure& into_;
  const uint64_t stall0_ = cpu_stall_us();
  const Clock::time_point t0_ = Clock::now();
};

struct Phase {
  std::vector<double> ms;
  Pressure pressure;
  void add(const std::vector<double>& more, const Pressure& p) {
    ms.insert(ms.end(), more.begin(), more.end());
    pressure.add(p);
  }
};

void print_phase(const char* what, const Phase& phase, const Phase& bare) {
  const std::vector<double>& v = phase.ms;
  const double p50 = percentile(v, 0.5), p99 = percentile(v, 0.99);
  fmt::print("{:<31} {:5} samples  p50 {:7.3f} ms  p99 {:7.3f} ms", what, v.size(), p50, p99);
  if (&phase != &bare) {
    fmt::print("  | added p50 {:7.3f} ms  p99 {:7.3f} ms", p50 - percentile(bare.ms, 0.5),
               p99 - percentile(bare.ms, 0.99));
  } else {
    fmt::print("  | {:42}", "");
  }
  fmt::print("  | CPU stall {:4.1f}%\n", phase.pressure.percent());
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("must run as root (it mounts a tmpfs and a FUSE file system)");
  const int samples = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 1000));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 10));
  if (samples < 1 || rounds < 1) die("samples and rounds must be positive");
  const int per_round = (samples + rounds - 1) / rounds;
  const std::string enforcer = enforcer_path();
  if (::access(enforcer.c_str(), X_OK) != 0) die("no agent at " + enforcer + " (TERVAK_ENFORCER)");
  if (::access(kFixture, X_OK) != 0) die(std::string("no FUSE daemon at ") + kFixture);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) die("no usable /dev/fuse");

  // A mount namespace of this run's own: what it mounts is seen by its own processes alone
  // (no other agent on the machine marks it), and goes with the last of them.
  if (::unshare(CLONE_NEWNS) != 0) die(fmt::format("unshare: {}", std::strerror(errno)));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    die(fmt::format("make the mounts private: {}", std::strerror(errno)));
  }
  take_stop_signals();
  const std::string root = tervak::bench::work_dir(argc, argv, "fuse-stall-bench");
  {
    std::lock_guard lock(g_cleanup.mu);
    g_cleanup.root = root;
  }
  std::atexit(cleanup);

  // The daemon (kNobody) and the held exec's child reach the FUSE mount through `root`.
  fs::permissions(root, fs::perms(0755));
  const std::string tmpfs = root + "/mnt", fuse = root + "/fuse";
  fs::create_directories(tmpfs);
  fs::create_directories(fuse);
  if (::chown(fuse.c_str(), kNobody, kNobody) != 0) die("chown " + fuse);
  if (::mount("tmpfs", tmpfs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
    die(fmt::format("mount tmpfs on {}: {}", tmpfs, std::strerror(errno)));
  }
  {
    std::lock_guard lock(g_cleanup.mu);
    g_cleanup.tmpfs = tmpfs;
  }
  const std::string bytes = read_all("/bin/true");
  const std::string small = tmpfs + "/small";
  tervak::bench::put(small, bytes, 0755);
  const auto host = tervak::bench::provision_host(
      root + "/host",
      tervak::bench::allow_policy(
          tervak::core::Mode::kEnforce,
          {{"small", tervak::core::MatchHash{tervak::core::sha256(std::span(
                         reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))}}}));
  const auto held_bound = std::chrono::nanoseconds(
      static_cast<int64_t>(kHeldShareOfDeadline * tervak::exec::kFanotifyDeadlineNs));

  fmt::print(
      "dir {}; agent {}; FUSE daemon {}\nprogram {} bytes; {} samples per phase in {} rounds; a "
      "held phase ends {} ms after the open is held at the latest\n",
      root, enforcer, kFixture, bytes.size(), per_round * rounds, rounds,
      std::chrono::duration_cast<std::chrono::milliseconds>(held_bound).count());

  Phase bare, idle, held;
  std::vector<std::string> round_lines;
  std::string states;
  std::vector<double> round_ratios;
  const int half = per_round / 2;
  for (int r = 0; r < rounds; ++r) {
    Pressure bp, ap, hp;
    // No agent.
    start_ms(small);
    std::vector<double> b;
    {
      PressureSpan span(bp);
      for (int i = 0; i < half; ++i) b.push_back(start_ms(small));
    }

    // The daemon, then the agent over both file systems, nothing held.
    const std::string log = fmt::format("{}/fuse-{}.log", root, r);
    const std::string out = fmt::format("{}/agent-{}.out", root, r);
    start_fixture(fuse, log);
    start_agent(enforcer, host, tmpfs + ":" + fuse, out, small);
    for (int i = 0; i < 5; ++i) start_ms(small);
    std::vector<double> a;
    {
      PressureSpan span(ap);
      for (int i = 0; i < half; ++i) a.push_back(start_ms(small));
    }

    // A process of uid 65534 execs the daemon's program; the daemon holds the agent's open.
    const pid_t child = start_held_exec(fuse + "/" + kHeldName);
    if (!wait_for_log(log, std::string("stalled open ") + kHeldName, kStartBound)) {
      die("the FUSE daemon never held the agent's open; it logged:\n" + read_all(log) +
          "\nthe agent:\n" + read_all(out));
    }
    const auto held_since = Clock::now();
    std::vector<double> h;
    {
      PressureSpan span(hp);
      while (static_cast<int>(h.size()) < per_round && Clock::now() - held_since < held_bound) {
        h.push_back(start_ms(small));
      }
    }
    if (r == 0) states = thread_states(g_cleanup.agent);
    const double held_ms = ms_since(held_since);
    // Held throughout: the exec still waits, the daemon held that one open only, and the agent
    // has not given up on it.
    if (::waitpid(child, nullptr, WNOHANG) != 0) die("the held exec ended while it was sampled");
    const std::string said = read_all(log);
    if (occurrences(said, "stalled open") != 1) {
      die("the FUSE daemon held other opens than the agent's of the one exec:\n" + said);
    }
    // "stalled open NAME pid=P ...", P the opener's thread: one of the agent's.
    const size_t at = said.find(" pid=", said.find("stalled open"));
    const std::string holder =
        at == std::string::npos ? "" : said.substr(at + 5, said.find(' ', at + 5) - at - 5);
    if (holder.empty() || !fs::exists(fmt::format("/proc/{}/task/{}", g_cleanup.agent, holder))) {
      die("the open the FUSE daemon holds is not the agent's:\n" + said);
    }
    if (read_all(out).find("aborted a user's FUSE connection") != std::string::npos) {
      die("the agent aborted the held connection while it was sampled:\n" + read_all(out));
    }

    // The daemon answers the held open; the agent judges that exec (its child ends either way)
    // and the mount stays, idle.
    release_fixture();
    if (!reap_within(child, kStartBound)) {
      die("the held exec did not end once the FUSE daemon let it go:\n" + read_all(log));
    }
    {
      std::lock_guard lock(g_cleanup.mu);
      g_cleanup.held = -1;
    }
    for (int i = 0; i < 5; ++i) start_ms(small);
    {
      PressureSpan span(ap);
      for (int i = half; i < per_round; ++i) a.push_back(start_ms(small));
    }

    // The daemon goes first (should anything still wait on it), then the agent.
    {
      std::lock_guard lock(g_cleanup.mu);
      stop_fixture_locked();
    }
    stop_agent(out);
    start_ms(small);
    {
      PressureSpan span(bp);
      for (int i = half; i < per_round; ++i) b.push_back(start_ms(small));
    }

    bare.add(b, bp);
    idle.add(a, ap);
    held.add(h, hp);
    const double b50 = percentile(b, 0.5), a50 = percentile(a, 0.5), h50 = percentile(h, 0.5);
    round_ratios.push_back((h50 - b50) / (a50 - b50));
    round_lines.push_back(fmt::format(
        "round {:2}: p50 bare {:.3f} ms, idle {:.3f} ms (added {:.3f}), held {:.3f} ms (added "
        "{:.3f}, {} samples in {:.0f} ms of holding): added held/idle {:.3f}x; CPU stall bare "
        "{:.1f}%, idle {:.1f}%, held {:.1f}%",
        r + 1, b50, a50, a50 - b50, h50, h50 - b50, h.size(), held_ms, round_ratios.back(),
        bp.percent(), ap.percent(), hp.percent()));
  }

  fmt::print("\n");
  for (const auto& line : round_lines) fmt::print("{}\n", line);
  fmt::print("agent threads (name:state:wchan) while the open was held, round 1:\n  {}\n\n",
             states);
  print_phase("no agent", bare, bare);
  print_phase("agent, nothing held", idle, bare);
  print_phase("agent, a user's FUSE open held", held, bare);
  const double bare50 = percentile(bare.ms, 0.5);
  const double idle50 = percentile(idle.ms, 0.5), held50 = percentile(held.ms, 0.5);
  const double added_ratio = (held50 - bare50) / (idle50 - bare50);
  const double total_ratio = held50 / idle50;
  const bool met = added_ratio <= 1.2 && total_ratio <= 1.2;
  fmt::print("held/idle: added p50 {:.3f}x, total p50 {:.3f}x (goal: both <= 1.2): {}\n",
             added_ratio, total_ratio, met ? "met" : "NOT met");
  fmt::print("held/idle of the added p50 by round: median {:.3f}x, from {:.3f}x to {:.3f}x\n",
             tervak::bench::median(round_ratios),
             *std::min_element(round_ratios.begin(), round_ratios.end()),
             *std::max_element(round_ratios.begin(), round_ratios.end()));
  return 0;
}
