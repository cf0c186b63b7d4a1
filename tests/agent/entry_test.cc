/*
 * Each fixture test hands run_main an argument vector and a seam that supplies the executable
 * path, the launch files and the log installation, then checks the error that comes back. The
 * executable path and the argument count together choose the route: a path in the bundle with no
 * argument takes its arguments from a file, otherwise the command line is parsed. Help and version
 * text travel as errors too, told apart by kind. The installation counter shows how far a run got,
 * since parse stops come before the log and subcommands after it. The last test checks the warning
 * about a missing default data directory.
 */
#include "agent/entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

using Args = std::vector<std::string>;

constexpr char kBundleExe[] =
    "/Library/SystemExtensions/1/com.t.es.systemextension/Contents/MacOS/tervak-enforcer";

// run_main with the launch pointed into a temporary directory and the diagnostic log left alone.
class RunMainTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its members when called, so a test may change exe_ or
  // install_ok_ after SetUp and before run().
  void SetUp() override {
    seam_.executable_path = [this] { return exe_; };
    seam_.launch.log_path = tmp_ / "es.log";
    seam_.launch.args_path = tmp_ / "Tervak/enforce.args";
    seam_.install_log = [this] {
      ++installs_;
      return install_ok_;
    };
    ASSERT_EQ(::mkdir((tmp_ / "Tervak").c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask; chmod pins exactly 0755. The launch
    // refuses a directory that group or others can write to, which one test brings about with
    // 0775.
    ASSERT_EQ(::chmod((tmp_ / "Tervak").c_str(), 0755), 0);
    // The launch gets descriptors of its own in place of the test runner's 1 and 2. The fixture
    // opens them here and closes them in TearDown.
    seam_.launch.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    seam_.launch.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  void TearDown() override {
    ::close(seam_.launch.stdout_fd);
    ::close(seam_.launch.stderr_fd);
  }

  Result<void> run(const Args& args) { return run_main(args, seam_); }

  TempDir tmp_;
  // Outside any bundle, so tests start on the command-line route unless they assign kBundleExe.
  std::optional<std::string> exe_ = "/usr/local/bin/tervak-enforcer";
  bool install_ok_ = true;
  // Counts attempts, failed ones included, because the seam increments it before returning
  // install_ok_.
  int installs_ = 0;
  MainSeam seam_;
};

// An empty vector, without even a program name, must give the same command list as a bare name. A
// bad option value is a usage error although the subcommand is valid.
TEST_F(RunMainTest, CommandLineParseStopsCarryTheirExitKinds) {
  struct Case {
    Args args;
    ErrorKind kind;
    const char* text_part;
  } cases[] = {
      {{"tervak-enforcer"}, ErrorKind::kUsage, "Commands:"},
      {{}, ErrorKind::kUsage, "Commands:"},
      {{"tervak-enforcer", "status", "--retain-days", "0"}, ErrorKind::kUsage, "--retain-days"},
      {{"tervak-enforcer", "--version"}, ErrorKind::kHelp, "tervak-enforcer 0.0.2\n"},
      {{"tervak-enforcer", "help", "watch"}, ErrorKind::kHelp, "--replay <REPLAY>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text_part));
  }
  // Checked once after the loop: an installation in any of the cases would show here.
  EXPECT_EQ(installs_, 0);
}

TEST_F(RunMainTest, DispatchesEachSubcommandAfterInstallingTheLog) {
  const char* cases[][2] = {
      {"run",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
      {"eval",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
      {"status",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
      {"watch",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
      {"stage-update",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
      {"enforce",
       "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, or set "
       "TERVAK_ANCHORS)"},
  };
  for (const auto& [sub, message] : cases) {
    SCOPED_TRACE(sub);
    Args args = {"tervak-enforcer", sub};
    // These two get options of their own so that the run passes the parser and reaches the
    // trust-anchor error.
    if (std::string(sub) == "eval") args.insert(args.end(), {"--surface", "exec", "--path", "/x"});
    if (std::string(sub) == "stage-update") args.insert(args.end(), {"--artifact", "a"});
    // The counter runs on across the loop, so each case is measured against its own starting
    // value.
    const int before = installs_;
    auto r = run(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), std::string("Error: ") + message + "\n");
    EXPECT_EQ(installs_, before + 1);
  }
}

// The subcommand is valid, yet the error is the log's and not the one about trust anchors:
// installation comes first and its failure ends the run.
TEST_F(RunMainTest, FailsWhenTheLogCannotBeInstalled) {
  install_ok_ = false;
  auto r = run({"tervak-enforcer", "status"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(), "Error: Unable to install global subscriber\n");
}

TEST_F(RunMainTest, SystemExtensionRunsEnforceWithTheFileArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "the argument directory must be root-owned";
  exe_ = kBundleExe;
  // On the command-line route the same lone program name is a usage error; here the subcommand is
  // implied and the options come from the file. The line starting with # does not disturb the
  // parse.
  write_file(seam_.launch.args_path, "# seatbelt on\n--os-allow\n");
  auto r = run({"tervak-enforcer"});
  ASSERT_FALSE(r.has_value());
  // enforce itself ran, and failed at its first step (no trust anchors in the default data).
  EXPECT_EQ(r.error().report(),
            "Error: no trust anchors (embed BUILTIN_ANCHORS, place *.pub in ./tervak-data/trust, "
            "or set TERVAK_ANCHORS)\n");
  EXPECT_EQ(installs_, 1);
}

// In the extension every parse stop is a plain failure (status 1), help and version included,
// and the log is not installed.
TEST_F(RunMainTest, SystemExtensionParseStopsAreFailures) {
  if (::geteuid() != 0) GTEST_SKIP() << "the argument directory must be root-owned";
  exe_ = kBundleExe;
  struct Case {
    const char* file;
    const char* message_part;
  } cases[] = {
      {"--data /x\n", "--data /x"},
      {"--retain-days=0\n", "--retain-days"},
      {"--help\n", "Usage: tervak-enforcer enforce"},
      {"--version\n", "--version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(seam_.launch.args_path, c.file);
    auto r = run({"tervak-enforcer"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kOther);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part));
    EXPECT_THAT(r.error().report(), StartsWith("Error: "));
  }
  EXPECT_EQ(installs_, 0);
}

TEST_F(RunMainTest, SystemExtensionLaunchFailureIsReturned) {
  if (::geteuid() != 0) GTEST_SKIP() << "the argument directory must be root-owned";
  exe_ = kBundleExe;
  // Adds only the group-write bit; the owner stays root. No argument file is written, so the
  // refusal rests on the directory alone.
  ASSERT_EQ(::chmod((tmp_ / "Tervak").c_str(), 0775), 0);
  auto r = run({"tervak-enforcer"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "Error: " + (tmp_ / "Tervak") + " must be root-owned and not group/other-writable\n");
}

// With any argument the program is on the command line even inside the bundle: the argument
// file is not read (here it does not even exist).
TEST_F(RunMainTest, BundlePathWithArgumentsIsTheCommandLine) {
  exe_ = kBundleExe;
  auto r = run({"tervak-enforcer", "--version"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kHelp);
  struct stat st {};
  // No log file at the launch's path: the launch did not set one up.
  EXPECT_NE(::stat(seam_.launch.log_path.c_str(), &st), 0);
}

// Left on the default --data where there is no such directory, on a host with the service's,
// a command says where the service keeps its data; anywhere else it says nothing.
TEST(DefaultDataWarning, NamesTheServicesDirectoryOnlyWhenTheDefaultIsMissing) {
  TempDir tmp;
  const std::string service = tmp / "var-lib-tervak";
  ASSERT_EQ(::mkdir(service.c_str(), 0700), 0);
  const std::string cwd = std::filesystem::current_path();
  // The default data directory is relative, so the test moves to a directory where it controls
  // whether that exists. The working directory belongs to the whole process, hence the return to
  // cwd at the end.
  std::filesystem::current_path(tmp.path());
  Common defaults;
  Common given = defaults;
  given.data = service;
  const std::string warning =
      "WARN tervak_enforcer: ./tervak-data does not exist; the service's data directory is " +
      service + " (give --data " + service + " to use it)\n";
  platform::Fs& fs = platform::real_fs();
  EXPECT_EQ(default_data_warning(defaults, fs, service), warning);
  EXPECT_EQ(default_data_warning(given, fs, service), std::nullopt) << "--data given";
  EXPECT_EQ(default_data_warning(defaults, fs, tmp / "absent"), std::nullopt) << "no service";
  // Created last, because once the default exists the warning expected by the first check can no
  // longer appear.
  ASSERT_EQ(::mkdir("tervak-data", 0700), 0);
  EXPECT_EQ(default_data_warning(defaults, fs, service), std::nullopt) << "the default exists";
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace tervak::agent
