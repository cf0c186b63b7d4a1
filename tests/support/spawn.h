// Starting the agent (or any program) as a child with a clean TERVAK_ environment and its output
// in a file. Header-only so that benchmarks can use it without the test library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tervak::testing {

// Starts `program` with `args` (argv[0] included) and this process's environment, less every
// TERVAK_ variable, plus `env` ("NAME=value"). Standard input is /dev/null; standard output and
// error go to `out` (created or truncated). Returns posix_spawn's code; `pid` is set on success.
inline int spawn_with_output(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> env, const std::string& out, pid_t* pid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TERVAK_")) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// `procs` processes of the ordinary account `uid` that start `path` again and again, as fast as
// they can, until killed (stop_flood): an unprivileged exec flood. Empty when fork fails.
inline std::vector<pid_t> start_flood(const std::string& path, uid_t uid, int procs) {
  std::vector<pid_t> out;
  for (int i = 0; i < procs; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
      for (;;) {
        const pid_t child = ::fork();
        if (child == 0) {
          char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
          ::execv(path.c_str(), argv);
          ::_exit(127);
        }
        if (child > 0) ::waitpid(child, nullptr, 0);
      }
    }
    out.push_back(pid);
  }
  return out;
}

inline void stop_flood(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace tervak::testing
