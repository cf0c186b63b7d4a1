// The registry-backed framework on real directories, driven through its manager with a
// recording delegate: activation, replacement and deactivation change the registry as the
// status shows; every unusable registry (unsafe owner or mode, links, corrupt records with
// huge, non-UTF-8 or negative versions) ends in the failure callback with a code and a clear
// description.
#include "activator/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activator/registry_format.h"
#include "activator/registry_manager.h"
#include "support/temp_dir.h"

namespace tervak::activator {
namespace {

using ::tervak::testing::read_file;
using ::tervak::testing::TempDir;
using ::tervak::testing::write_file;

// Runs activation, deactivation and status requests through RegistryManager on a registry inside a
// temporary directory, then checks both the callbacks and the files left on disk. The fixture's
// request() builds a new queue and manager for each call, so the only state passed from one
// request to the next is the registry directory itself. A Recorder stands in for the delegate and
// hands back what it was told. The fixture's tests need root and are skipped otherwise; the format
// test at the end works on strings and runs for any user.
constexpr char kBundleId[] = "org.example.enforcer";
// Used only as an owner other than root.
constexpr uid_t kNobody = 65534;

// Records every callback; answers replacements with `answer`.
struct Recorder final : RequestDelegate {
  ReplacementAction action_for_replacing(const Request&, const ExtensionProperties& existing,
                                         const ExtensionProperties& offered) override {
    replacements.push_back({existing, offered});
    return answer;
  }
  void needs_user_approval(const Request&) override { ++approvals; }
  void did_finish(const Request&, RequestResult r) override { finished.push_back(r); }
  void did_fail(const Request&, const ExtensionError& e) override { failures.push_back(e); }
  void found_properties(const Request&, const std::vector<ExtensionProperties>& p) override {
    found.push_back(p);
  }
  // Counts the callbacks that end a request. Replacement questions and approvals are left out,
  // because a request goes on after them.
  int closings() const {
    return static_cast<int>(finished.size() + failures.size() + found.size());
  }

  ReplacementAction answer = ReplacementAction::kReplace;
  std::vector<std::pair<ExtensionProperties, ExtensionProperties>> replacements;
  int approvals = 0;
  std::vector<RequestResult> finished;
  std::vector<ExtensionError> failures;
  std::vector<std::vector<ExtensionProperties>> found;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases create directories the registry must accept as root's and use chown to spoil them,
    // which an ordinary user cannot do. A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the registry must be owned by root";
    write_file(exe_, "#!/bin/sh\necho agent\n", 0755);
  }

  // Runs one request of `kind` on a fresh queue and returns what the delegate saw.
  Recorder request(Request::Kind kind, std::string build = "1.2",
                   ReplacementAction answer = ReplacementAction::kReplace, uid_t euid = 0) {
    Recorder rec;
    rec.answer = answer;
    MainQueue queue;
    // The effective user id is passed in, so the root rule can be tested while the process itself
    // stays root.
    RegistryManager manager(root_, OfferedExtension{exe_, "1.0", std::move(build)}, euid);
    auto req = std::make_shared<Request>(kind, kBundleId, queue);
    // The request gets a pointer to a local. That is sound because the queue is drained before rec
    // is returned.
    req->set_delegate(&rec);
    manager.submit_request(req);
    // Nothing happens before the queue runs: callbacks come only from the queue's thread.
    EXPECT_EQ(rec.closings(), 0);
    queue.run_until_idle();
    // Exactly one closing callback per request is checked here for every test that goes through
    // this helper, so the tests themselves need not repeat it.
    EXPECT_EQ(rec.closings(), 1);
    EXPECT_EQ(rec.approvals, 0);
    return rec;
  }
  std::vector<ExtensionProperties> status() {
    Recorder rec = request(Request::Kind::kProperties);
    // The streamed text is evaluated only when the expectation fails, so failures[0] is not
    // touched on an empty list.
    EXPECT_TRUE(rec.failures.empty()) << rec.failures[0].description;
    // On a failed status there is no list to return; an empty one lets the test go on and report
    // instead of indexing past the end.
    return rec.found.empty() ? std::vector<ExtensionProperties>{} : rec.found[0];
  }
  void expect_failure(const Recorder& rec, long code, const std::string& description) {
    // The ASSERT leaves only this helper. It guards the two reads below, but the calling test
    // continues after a mismatch.
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.failures[0].code, code);
    EXPECT_EQ(rec.failures[0].description, description);
  }

  // tmp_ has to come first: root_ and exe_ are built from its path. Neither "var" nor
  // "var/extensions" exists at the start, so the first activation has to create both.
  TempDir tmp_;
  std::string root_ = tmp_ / "var/extensions";
  std::string exe_ = tmp_ / "tervak-enforcer";
};

TEST_F(RegistryTest, ActivateReplaceDeactivate) {
  // A registry that does not exist yet reads as an empty one, not as a failure.
  EXPECT_TRUE(status().empty());

  Recorder rec = request(Request::Kind::kActivation, "1.9");
  EXPECT_EQ(rec.finished, std::vector{RequestResult::kCompleted});
  // With nothing installed there is nothing to replace, so the delegate is not asked.
  EXPECT_TRUE(rec.replacements.empty());
  const ExtensionProperties v19{kBundleId, "1.0", "1.9", true};
  EXPECT_EQ(status(), std::vector{v19});
  EXPECT_EQ(read_file(root_ + "/" + kBundleId + "/tervak-enforcer"), read_file(exe_));
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/" + kBundleId + "/tervak-enforcer").c_str(), &st), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so the installed file
  // must have exactly 0755 and none of those.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // 0022 is the write bits of group and others. The registry refuses a root directory that has
  // either, so the one it creates must have neither.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // A cancelled replacement changes nothing and fails the request.
  rec = request(Request::Kind::kActivation, "1.8", ReplacementAction::kCancel);
  ASSERT_EQ(rec.replacements.size(), 1u);
  EXPECT_EQ(rec.replacements[0].first, v19);
  EXPECT_EQ(rec.replacements[0].second.bundle_version, "1.8");
  expect_failure(rec, error_code::kRequestCanceled, "the replacement of 1.9 by 1.8 was cancelled");
  EXPECT_EQ(status(), std::vector{v19});

  // The build goes from 1.9 to 1.10 here, but the manager does not judge the order: the Recorder
  // answers kReplace and that alone lets it through.
  rec = request(Request::Kind::kActivation, "1.10");
  EXPECT_EQ(rec.finished, std::vector{RequestResult::kCompleted});
  EXPECT_EQ(status(), (std::vector<ExtensionProperties>{{kBundleId, "1.0", "1.10", true}}));

  rec = request(Request::Kind::kDeactivation);
  EXPECT_EQ(rec.finished, std::vector{RequestResult::kCompleted});
  EXPECT_TRUE(status().empty());
  // Deactivation removes the extension's directory as well as its record.
  EXPECT_NE(::access((root_ + "/" + kBundleId).c_str(), F_OK), 0);

  rec = request(Request::Kind::kDeactivation);
  expect_failure(rec, error_code::kExtensionNotFound, std::string(kBundleId) + " is not installed");
}

TEST_F(RegistryTest, OtherExtensionsAreLeftAlone) {
  ASSERT_EQ(::mkdir((tmp_ / "var").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  // A record is six fields separated by tabs: identifier, short version, bundle version, then the
  // enabled, awaiting-approval and uninstalling flags. The second one here reads as 1.0, 1.1,
  // disabled, awaiting and uninstalling.
  write_file(root_ + "/registry",
             "tervak-extensions 1\norg.other\t3\t3\t1\t0\t0\n" + std::string(kBundleId) +
                 "\t1.0\t1.1\t0\t1\t1\n",
             0644);
  // The status lists only the identifier that was asked for, so org.other does not appear.
  EXPECT_EQ(status(), (std::vector<ExtensionProperties>{{kBundleId, "1.0", "1.1", false, true, true}}));
  // The uninstalling record is not in force: no replacement is asked, and it is superseded.
  Recorder rec = request(Request::Kind::kActivation, "1.0");
  EXPECT_TRUE(rec.replacements.empty());
  // The whole file is compared. The line of org.other must survive byte for byte, while the other
  // record takes build 1.0 and has its flags turned from 0 1 1 to 1 0 0.
  EXPECT_EQ(read_file(root_ + "/registry"), "tervak-extensions 1\norg.other\t3\t3\t1\t0\t0\n" +
                                                std::string(kBundleId) + "\t1.0\t1.0\t1\t0\t0\n");
}

TEST_F(RegistryTest, CallerMustBeRoot) {
  for (auto kind : {Request::Kind::kActivation, Request::Kind::kDeactivation}) {
    Recorder rec = request(kind, "1.2", ReplacementAction::kReplace, /*euid=*/1000);
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.failures[0].code, error_code::kAuthorizationRequired);
  }
  // The refusal comes before the registry directory is created.
  EXPECT_NE(::access(root_.c_str(), F_OK), 0);
}

TEST_F(RegistryTest, MissingExecutableFailsBeforeAnythingChanges) {
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  Recorder rec = request(Request::Kind::kActivation);
  expect_failure(rec, error_code::kExtensionNotFound,
                 "cannot open the extension's executable " + exe_ + ": No such file or directory");
  // The executable is opened before the registry is set up, so a missing one leaves no empty
  // registry behind.
  EXPECT_NE(::access(root_.c_str(), F_OK), 0);

  // The link points to a file that normally exists, yet activation fails with a different code
  // from the missing file: a link in the executable's place is not accepted.
  ASSERT_EQ(::symlink("/bin/sh", exe_.c_str()), 0);
  rec = request(Request::Kind::kActivation);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0].code, error_code::kValidationFailed);
}

TEST_F(RegistryTest, UnusableRegistry) {
  const std::string reg = root_ + "/registry";
  // Ends after the short version, so a row supplies the bundle version and the flags. The "missing
  // field" row adds "1", "1" and "0" to the two fields here, which makes five instead of six.
  const std::string line = std::string(kBundleId) + "\t1.0\t";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and get the root as an
    // argument. Null means the content alone is the damage.
    void (*damage)(const std::string& root);
    std::string content;  // the registry file, when the case writes one
    std::string description;
  };
  const std::string corrupt = "the extension registry " + reg + " is corrupt: ";
  const Case cases[] = {
      {"root not owned by root",
       [](const std::string& r) { ASSERT_EQ(::chown(r.c_str(), kNobody, 0), 0); }, "",
       "the extension registry " + root_ + " is not owned by root"},
      {"root writable by group",
       [](const std::string& r) { ASSERT_EQ(::chmod(r.c_str(), 0775), 0); }, "",
       "the extension registry " + root_ + " is writable by group or others"},
      {"root is a link",
       [](const std::string& r) {
         // The real directory has to go first, because symlink() fails when the name exists. The
         // target /tmp is a directory, so it is the link that is refused.
         ASSERT_EQ(::rmdir(r.c_str()), 0);
         ASSERT_EQ(::symlink("/tmp", r.c_str()), 0);
       },
       "", "cannot open the extension registry " + root_ + ": Not a directory"},
      {"file not owned by root",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/registry").c_str(), kNobody, 0), 0); },
       "tervak-extensions 1\n", "the extension registry " + reg + " is not owned by root"},
      {"file writable by others",
       [](const std::string& r) { ASSERT_EQ(::chmod((r + "/registry").c_str(), 0646), 0); },
       "tervak-extensions 1\n",
       "the extension registry " + reg + " is writable by group or others"},
      {"file is a link",
       [](const std::string& r) {
         ASSERT_EQ(::symlink("/etc/hostname", (r + "/registry").c_str()), 0);
       },
       "", "cannot open the extension registry " + reg + ": Too many levels of symbolic links"},
      {"file is a FIFO",
       [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/registry").c_str(), 0644), 0); }, "",
       "the extension registry " + reg + " is not a regular file"},
      {"oversized", nullptr, "tervak-extensions 1\n" + std::string(70000, '#'),
       "the extension registry " + reg + " is larger than 65536 bytes"},
      {"empty", nullptr, "", corrupt + "line 1: the last line does not end with a newline"},
      {"no header", nullptr, line + "1\t1\t0\t0\n",
       corrupt + "line 1: the header is not \"tervak-extensions 1\""},
      {"torn last line", nullptr, "tervak-extensions 1\n" + line + "1",
       corrupt + "line 2: the last line does not end with a newline"},
      {"huge version", nullptr, "tervak-extensions 1\n" + line + "99999999999\t1\t0\t0\n",
       corrupt +
           "line 2: bundle version \"99999999999\" is not a version (1 to 8 dot-separated parts of "
           "1 to 9 digits)"},
      {"negative version", nullptr, "tervak-extensions 1\n" + line + "-1\t1\t0\t0\n",
       corrupt +
           "line 2: bundle version \"-1\" is not a version (1 to 8 dot-separated parts of 1 to 9 "
           "digits)"},
      {"non-UTF-8 version", nullptr, "tervak-extensions 1\n" + line + "1.\xff\t1\t0\t0\n",
       corrupt +
           "line 2: bundle version \"1.\\xff\" is not a version (1 to 8 dot-separated parts of 1 "
           "to 9 digits)"},
      {"bad short version", nullptr,
       "tervak-extensions 1\n" + std::string(kBundleId) + "\t1..0\t1\t1\t0\t0\n",
       corrupt +
           "line 2: short version \"1..0\" is not a version (1 to 8 dot-separated parts of 1 to 9 "
           "digits)"},
      {"bad identifier", nullptr, "tervak-extensions 1\n../x\t1\t1\t1\t0\t0\n",
       corrupt + "line 2: identifier \"../x\" is not a bundle identifier"},
      {"missing field", nullptr, "tervak-extensions 1\n" + line + "1\t1\t0\n",
       corrupt + "line 2: 5 fields where 6 are expected"},
      {"bad flag", nullptr, "tervak-extensions 1\n" + line + "1\t1\tyes\t0\n",
       corrupt + "line 2: awaiting-approval flag \"yes\" is not 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes owners, modes or file types, so the tree is rebuilt from nothing.
    std::filesystem::remove_all(tmp_ / "var");
    ASSERT_EQ(::mkdir((tmp_ / "var").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    // The file must exist before the damage runs, as some rows chown or chmod it. Empty content
    // normally means that no file is written, so the row that wants an empty file is picked out by
    // name.
    if (!c.content.empty() || std::string(c.name) == "empty") write_file(reg, c.content, 0644);
    if (c.damage != nullptr) c.damage(root_);
    // Reading is held to the same checks as changing: a status request must fail with the same
    // text as the other two.
    for (auto kind :
         {Request::Kind::kProperties, Request::Kind::kActivation, Request::Kind::kDeactivation}) {
      Recorder rec = request(kind);
      ASSERT_EQ(rec.failures.size(), 1u);
      EXPECT_EQ(rec.failures[0].code, error_code::kRegistryUnusable);
      EXPECT_EQ(rec.failures[0].description, c.description);
    }
    // Nothing was installed into an unusable registry.
    EXPECT_NE(::access((root_ + "/" + kBundleId).c_str(), F_OK), 0);
  }
}

TEST_F(RegistryTest, BusyRegistryIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkdir((tmp_ / "var").c_str(), 0755), 0);
  // The open registry must stay in scope to the end of the test, since holding it is what makes
  // the activation busy.
  auto holder = Registry::open(root_, Registry::Access::kCreate);
  ASSERT_TRUE(holder) << holder.error().description;
  Recorder rec = request(Request::Kind::kActivation);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0].code, error_code::kRequestBusy);
  // A status request still works while another holder has the registry open for changes, and the
  // refused activation has added nothing.
  EXPECT_TRUE(status().empty());
}

// The exact text is checked as well as the way back, because a matching mistake in writer and
// parser would pass a round trip alone. The part 123456789 has nine digits, the most a version
// part may have.
TEST(RegistryFormat, RoundTrip) {
  const std::vector<ExtensionProperties> records = {
      {"org.a", "1.0", "1.10", true, false, false},
      {"org.b-c", "0", "123456789.0.1", false, true, true},
  };
  const std::string text = format_registry(records);
  EXPECT_EQ(text,
            "tervak-extensions 1\norg.a\t1.0\t1.10\t1\t0\t0\norg.b-c\t0\t123456789.0.1\t0\t1\t1\n");
  auto parsed = parse_registry(text, "r");
  ASSERT_TRUE(parsed) << parsed.error().description;
  EXPECT_EQ(*parsed, records);
}

}  // namespace
}  // namespace tervak::activator
