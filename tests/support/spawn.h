// Starting the agent (or any program) as a child with a clean TERVAK_ environment and its output
// in a file. Header-only so that benchmarks can use it without the test library.
#pragma once

#include <fcntl.h>
#include <spawn.h>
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

}  // namespace tervak::testing
