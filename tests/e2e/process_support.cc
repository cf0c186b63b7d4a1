/*
 * Starts a program in a child process, waits for it to end and returns its exit status with both
 * output streams, read back from files in a temporary directory. The argument and environment
 * arrays are built before the fork, so the child has just system calls left to make before the new
 * program replaces it. A second function compares such a result with expected values.
 */
#include "e2e/process_support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/temp_dir.h"

extern char** environ;

namespace tervak::testing {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env) {
  // Output goes to files rather than pipes, so a chatty child can never block on a full pipe.
  TempDir tmp;
  const std::string out_path = tmp / "stdout";
  const std::string err_path = tmp / "stderr";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers borrow from `env`, so they are taken once it has stopped growing; a later
  // reallocation would leave them dangling.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    std::abort();
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // `_exit` skips the exit handlers and buffered output copied from the test process. The parent
    // sees status 127, as it does when `execve` fails.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      break;
    }
  }
  ProcessResult r;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

void expect_output(const ProcessResult& r, int status, const char* out_part, const char* err_part) {
  EXPECT_EQ(r.exit_status, status) << r.err;
  for (const auto& [text, part] : {std::pair{&r.out, out_part}, std::pair{&r.err, err_part}}) {
    // Every string contains the empty string, so an empty part needs an exact comparison to prove
    // the stream silent.
    if (*part == '\0') {
      EXPECT_EQ(*text, "");
    } else {
      EXPECT_THAT(*text, ::testing::HasSubstr(part));
    }
  }
}

}  // namespace tervak::testing
