// `Tervak` run as a process on a temporary registry: the usage rule with its exit status, and
// the life of the agent's extension from nothing through activation, a second activation of
// the same build, and deactivation, with status in between.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "activator/build_config.h"
#include "e2e/process_support.h"
#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using activator::kExtensionBuildNumber;
using activator::kExtensionIdentifier;
using activator::kExtensionShortVersion;

// Points into the build tree, so the test runs the program just built and not an installed one.
const std::string kTervak = TERVAK_BINARY_DIR "/src/agent/Tervak";
constexpr char kUsage[] = "usage: Tervak activate [--allow-downgrade] | deactivate | status\n";

// Gives each test its own registry through the environment, so the tests share no state and leave
// any real registry alone.
class TervakProcess : public ::testing::Test {
 protected:
  ProcessResult tervak(std::vector<std::string> args) {
    // Supplies argv[0], so the tests list just the arguments a user would type.
    args.insert(args.begin(), "Tervak");
    return run_process(kTervak, args, {"TERVAK_EXTENSIONS_ROOT=" + root_});
  }
  void expect(const ProcessResult& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.exit_status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }

  TempDir tmp_;
  // Must stay declared after tmp_, since members are initialised in that order and this path is
  // built from it. The directory itself is not created: one test checks that it stays absent,
  // another makes it with its own mode.
  std::string root_ = tmp_ / "extensions";
};

TEST_F(TervakProcess, UsageErrors) {
  // The flag is accepted only after activate, command names are case-sensitive, and extra words
  // are refused. All of them must give status 2 and the same usage text.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--allow-downgrade", "activate"},
      {"deactivate", "--allow-downgrade"},
      {"status", "--allow-downgrade"},
      {"activate", "now"},
      {"Status"},
      {"activate", "--allow-downgrade", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect(tervak(args), 2, "", kUsage);
  }
  // Nothing was submitted, so nothing was created.
  EXPECT_NE(::access(root_.c_str(), F_OK), 0);
}

// The steps build on each other's state in the registry, so their order cannot change.
TEST_F(TervakProcess, ActivateStatusDeactivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "activation needs root";
  const std::string id = kExtensionIdentifier;
  const std::string versions =
      std::string(kExtensionShortVersion) + " (" + kExtensionBuildNumber + ")";

  expect(tervak({"status"}), 0, id + ": not installed\n", "");
  expect(tervak({"activate"}), 0, "done\n", "");
  EXPECT_EQ(read_file(root_ + "/" + id + "/tervak-enforcer"), read_file(kEnforcerBinary));
  struct stat st;
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // 0022 picks out the write bits of group and others: mode 0755 leaves 0, while 0775 would leave
  // 0020 and fail.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  expect(tervak({"status"}), 0, id + " " + versions + ": enabled\n", "");
  // Activating the same build again replaces it and is no downgrade, so it needs no flag.
  expect(tervak({"activate"}), 0, "replacing " + versions + " with " + versions + "\ndone\n", "");
  expect(tervak({"deactivate"}), 0, "done\n", "");
  expect(tervak({"status"}), 0, id + ": not installed\n", "");
  // Status treats a missing extension as an answer and exits 0, while deactivate treats it as a
  // failure and exits 1.
  expect(tervak({"deactivate"}), 1, "",
         "failed: " + id + " is not installed (ExtensionRegistryError 4)\n");
}

TEST_F(TervakProcess, UnsafeRegistryFailsThroughTheFramework) {
  if (::geteuid() != 0) GTEST_SKIP() << "the registry must be owned by root";
  ASSERT_EQ(::mkdir(root_.c_str(), 0777), 0);
  // mkdir narrows its mode by the umask, for example 0777 to 0755 under 022. chmod does not, so
  // the directory is surely writable by others.
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  expect(tervak({"status"}), 1, "",
         "failed: the extension registry " + root_ +
             " is writable by group or others (ExtensionRegistryError 2)\n");
}

}  // namespace
}  // namespace tervak::testing
