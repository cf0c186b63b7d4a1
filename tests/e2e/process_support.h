// Runs a built program as a child process and captures what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

namespace tervak::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] included, may be empty) and the test's environment plus
// `extra_env` ("NAME=value"). Standard input is /dev/null. Aborts the test on setup failures.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {});

// Checks one run against a table row: the exit status, and each stream either empty (part "")
// or containing `out_part` / `err_part`.
void expect_output(const ProcessResult& r, int status, const char* out_part, const char* err_part);

// The built agent.
inline const std::string kEnforcerBinary = TERVAK_BINARY_DIR "/src/agent/tervak-enforcer";

}  // namespace tervak::testing
