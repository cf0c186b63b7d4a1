// The built tervak-enforcer, run as a process: what it prints where, and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/process_support.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

ProcessResult enforcer(Args args) {
  args.insert(args.begin(), "tervak-enforcer");
  return run_process(kEnforcerBinary, args);
}

TEST(EnforcerCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    Args args;
    int status;
    const char* out_part;  // "" when standard output must stay empty
    const char* err_part;  // "" when standard error must stay empty
  } cases[] = {
      {{}, 2, "", "Usage: tervak-enforcer [OPTIONS] <COMMAND>"},
      {{"--version"}, 0, "tervak-enforcer 0.0.2\n", ""},
      {{"-V"}, 0, "tervak-enforcer 0.0.2\n", ""},
      {{"--help"}, 0, "Tervak default-deny enforcement daemon\n", ""},
      {{"help"}, 0, "verify-log    Recompute the event-log hash chain", ""},
      {{"help", "enforce"}, 0, "--os-allow", ""},
      {{"watch", "-h"}, 0, "--replay <REPLAY>", ""},
      {{"status", "--retain-days", "0"}, 2, "", "--retain-days"},
      {{"status", "--retain-days=36501"}, 2, "", "--retain-days"},
      {{"status", "--retain-bytes", "0"}, 2, "", "--retain-bytes"},
      {{"status", "--max-log-bytes", "18446744073709551616"}, 2, "", "--max-log-bytes"},
      {{"status", "--bogus"}, 2, "", "--bogus"},
      {{"eval", "--surface", "exec"}, 2, "", "--path"},
      {{"frobnicate"}, 2, "", "frobnicate"},
      {{"status", "--data", "\xff\xfe"}, 1, "", "Error: no trust anchors (embed BUILTIN_ANCHORS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect_output(enforcer(c.args), c.status, c.out_part, c.err_part);
  }
  // With no arguments the whole help is the usage error.
  EXPECT_THAT(enforcer({}).err, StartsWith("Tervak default-deny enforcement daemon\n"));
}

TEST(EnforcerCommandLine, EmptyArgumentVectorIsAUsageError) {
  const ProcessResult r = run_process(kEnforcerBinary, {});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_THAT(r.err, HasSubstr("Usage: tervak-enforcer"));
}

// A copy of the program inside an extension bundle layout.
class BundledEnforcer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = tmp_ / "com.example.es.systemextension/Contents/MacOS";
    std::filesystem::create_directories(dir);
    binary_ = dir + "/tervak-enforcer";
    std::filesystem::copy_file(kEnforcerBinary, binary_);
  }

  TempDir tmp_;
  std::string binary_;
};

TEST_F(BundledEnforcer, WithArgumentsIsTheCommandLine) {
  const ProcessResult r = run_process(binary_, {"tervak-enforcer", "--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "tervak-enforcer 0.0.2\n");
}

// Without arguments it is the System Extension launch: output moves into the log file and the
// missing argument directory refuses the start. Only run where that cannot disturb a real
// installation: no /Library/Tervak, and a writable /var/log.
TEST_F(BundledEnforcer, WithoutArgumentsRefusesAMissingArgumentDirectory) {
  const std::string log = "/var/log/tervak-es.log";
  struct stat st {};
  if (::stat("/Library/Tervak", &st) == 0) GTEST_SKIP() << "/Library/Tervak exists here";
  if (::access("/var/log", W_OK) != 0) GTEST_SKIP() << "/var/log is not writable";
  const bool existed = ::lstat(log.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) GTEST_SKIP() << log << " is not a regular file";
  const size_t before = existed ? static_cast<size_t>(st.st_size) : 0;

  const ProcessResult r = run_process(binary_, {"tervak-enforcer"});
  const std::string text = read_file(log);
  if (!existed) ::unlink(log.c_str());

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_GE(text.size(), before);
  EXPECT_EQ(text.substr(before),
            "Error: refusing to start: /Library/Tervak\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace tervak::testing
