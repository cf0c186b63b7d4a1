// A compile-like workload under `tervak-enforcer enforce --os-allow --observe` marking every file
// system of the host (nothing is denied: observe), next to the same workload with no agent, in
// the same run: `gcc -c` of 60 small C files, one after another, each starting several of the
// host's own programs (the driver, cc1, as). The policy carries deny rules (hashes of files that
// never run here), so the host's programs are hashed and checked against them on their first
// start (a round of its own) and found in the digest cache afterwards. Then, in the same run,
// 1000 repeated starts of one of the host's own programs (/bin/true, dynamic: its loader is
// asked about too), with and without the agent: what the agent adds to a start it allows without
// a record, p50 and p99.
//
// Usage (as root): compile_bench [dir] [rounds] [starts]
// Defaults: a new directory under the current one; 3 rounds; 1000 starts. The agent is TERVAK_ENFORCER, or
// ../src/agent/tervak-enforcer beside this program.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "support.h"
#include "support/spawn.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tervak::bench::die;
namespace fs = std::filesystem;

constexpr int kFiles = 60;
// One of the host's own programs, allowed by the exemption without a record.
constexpr char kOsProgram[] = "/bin/true";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds to compile every file once.
double compile_all(const std::string& src) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string c = fmt::format("{}/f{}.c", src, i);
    if (run({"gcc", "-O1", "-c", c, "-o", c + ".o"}) != 0) die("gcc failed on " + c);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Milliseconds of each of `n` starts of `path`, after one unmeasured start.
std::vector<double> starts_ms(const std::string& path, int n) {
  tervak::bench::start_ms(path);
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(tervak::bench::start_ms(path));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("must run as root (the agent marks every file system)");
  const std::string root = tervak::bench::work_dir(argc, argv, "compile-bench");
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 3));
  const int starts = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 1000));
  const char* env = std::getenv("TERVAK_ENFORCER");
  const std::string enforcer =
      env ? env
          : (fs::canonical("/proc/self/exe").parent_path() / "../src/agent/tervak-enforcer")
                .lexically_normal()
                .string();
  if (::access(enforcer.c_str(), X_OK) != 0) die("no agent at " + enforcer);

  const std::string src = root + "/src";
  fs::create_directories(src);
  for (int i = 0; i < kFiles; ++i) {
    tervak::bench::put(fmt::format("{}/f{}.c", src, i),
                       fmt::format("int f{0}(int x) {{ return x * {0} + {1}; }}\n", i, i * 7));
  }
  // Deny rules the workload never meets, so the host's programs are checked against them.
  auto policy = tervak::bench::allow_policy(tervak::core::Mode::kEnforce, {});
  for (int i = 0; i < 8; ++i) {
    tervak::core::Rule deny;
    deny.id = fmt::format("deny-{}", i);
    deny.action = tervak::core::Decision::kDeny;
    deny.match = tervak::core::MatchHash{
        tervak::core::sha256(std::string_view(fmt::format("never run {}", i)))};
    policy.rules.push_back(deny);
  }
  const auto host = tervak::bench::provision_host(root + "/host", policy);
  const std::string out = root + "/agent.out";

  compile_all(src);  // warm the page cache
  std::vector<double> bare, agent;
  for (int r = 0; r < rounds; ++r) bare.push_back(compile_all(src));
  const auto bare_os = starts_ms(kOsProgram, starts);
  pid_t pid = -1;
  const int rc = tervak::testing::spawn_with_output(
      enforcer,
      {enforcer, "enforce", "--os-allow", "--observe", "--data", host.data, "--inbox", host.inbox},
      {}, out, &pid);
  if (rc != 0) die("cannot start the agent");
  std::this_thread::sleep_for(1500ms);  // marks in place
  if (::kill(pid, 0) != 0) die("the agent ended at start: " + read_all(out));
  // The first round hashes each of the host's programs once; the rest find them remembered.
  const double first = compile_all(src);
  for (int r = 0; r < rounds; ++r) agent.push_back(compile_all(src));
  const auto agent_os = starts_ms(kOsProgram, starts);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the agent did not stop cleanly: " + read_all(out));
  }
  fs::remove_all(root);
  const double b = tervak::bench::median(bare), a = tervak::bench::median(agent);
  fmt::print(
      "gcc -c of {} files: no agent {:.3f} s, enforce --os-allow --observe (every file system, "
      "8 deny rules) {:.3f} s: {:+.2f}% (goal <= 2%); medians of {} rounds; the agent's first "
      "round (hashing the host's programs) {:.3f} s\n",
      kFiles, b, a, 100 * (a - b) / b, rounds, first);
  using tervak::bench::percentile;
  const double b50 = percentile(bare_os, 0.5), a50 = percentile(agent_os, 0.5);
  const double b99 = percentile(bare_os, 0.99), a99 = percentile(agent_os, 0.99);
  fmt::print(
      "start of {} ({} times): no agent p50 {:.1f} us p99 {:.1f} us, agent p50 {:.1f} us p99 "
      "{:.1f} us: added p50 {:.1f} us (goal <= 20 us), p99 {:.1f} us\n",
      kOsProgram, starts, 1000 * b50, 1000 * b99, 1000 * a50, 1000 * a99, 1000 * (a50 - b50),
      1000 * (a99 - b99));
  return 0;
}
