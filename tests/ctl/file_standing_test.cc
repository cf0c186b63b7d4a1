/*
 * Puts files with chosen owners, modes and contents under a temporary root and checks how
 * file_standing sorts them: fit to draft, exempt, or in need of a decision. SetUp builds a common
 * tree and then spoils one thing at a time, so a case has a single reason to be held back; the
 * package test adds its own files and a fake dpkg database on top. An FsView carries the file
 * system, the root prefix, the uid that counts as root and, optionally, the package index, and the
 * tests vary those.
 */
#include "ctl/file_standing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/crypto.h"
#include "ident/package_index.h"
#include "support/package_db.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr char kContent[] = "#!/bin/sh\necho tool\n";

// A tree standing for "/": directories 0755 and files 0755 of the test's account, which the view
// counts as root's, then each case's damage.
class FileStandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"opt/ok", "opt/gw", "opt/wdir", "opt/other", "opt/real", "usr/bin",
                          "usr/lib/tervak", "tmp", "home/u"}) {
      // The explicit chmod after the creation sets the mode whatever the umask of the test run is.
      std::filesystem::create_directories(root_ + "/" + d);
      ::chmod((root_ + "/" + d).c_str(), 0755);
    }
    for (const char* f : {"opt/ok/tool", "opt/gw/tool", "opt/wdir/tool", "opt/other/tool",
                          "opt/real/tool", "usr/bin/prog", "usr/bin/loose", "tmp/x", "home/u/x"}) {
      write_file(root_ + "/" + f, kContent, 0755);
    }
    // Owner and mode are as good as the tool's here, so the content is the one thing that can hold
    // it back.
    write_file(root_ + "/opt/ok/changed", "not what ran", 0755);
    ::chmod((root_ + "/opt/gw/tool").c_str(), 0775);
    ::chmod((root_ + "/usr/bin/loose").c_str(), 0757);
    ::chmod((root_ + "/opt/wdir").c_str(), 0777);
    ::symlink("tool", (root_ + "/opt/ok/link").c_str());
    ::symlink(root_.c_str(), (root_ + "/opt/via").c_str());  // a linked directory
    ::mkfifo((root_ + "/opt/ok/fifo").c_str(), 0755);
  }

  TempDir dir_;
  const std::string root_ = dir_ / "root";
  const FsView view_{platform::real_fs(), root_, ::geteuid()};
};

TEST_F(FileStandingTest, DraftsOnlyRootsOwnFilesWhereOnlyRootWrites) {
  const core::Sha256 digest = core::sha256(std::string_view(kContent));
  // Nothing exists under /dev/shm, /run/user or /var/tmp in this tree, so those cases show that
  // the place is judged from the path before the file is looked for; otherwise they would say it
  // no longer exists. /opt/via leads back to the root, so /opt/via/opt/ok/tool reaches the good
  // tool and is held back only by the linked directory on the way.
  struct Case {
    const char* path;
    Standing standing;
    const char* reason;  // a part of it
  } cases[] = {
      {"/opt/ok/tool", Standing::kDraft, ""},
      {"/usr/bin/prog", Standing::kExempt, "the operating system's own"},
      {"/usr/bin/loose", Standing::kNeedsDecision,
       "the file is writable by group or others (mode 0757)"},
      {"/tmp/x", Standing::kNeedsDecision, "lives in /tmp, a temporary or user-writable place"},
      {"/home/u/x", Standing::kNeedsDecision, "lives in /home"},
      {"/dev/shm/x", Standing::kNeedsDecision, "lives in /dev/shm"},
      {"/run/user/1000/x", Standing::kNeedsDecision, "lives in /run/user"},
      {"/var/tmp/x", Standing::kNeedsDecision, "lives in /var/tmp"},
      {"/opt/ok/gone", Standing::kNeedsDecision, "it no longer exists"},
      {"/opt/nowhere/tool", Standing::kNeedsDecision, "it no longer exists"},
      {"/opt/ok/changed", Standing::kNeedsDecision,
       "content no longer matches the recorded SHA-256"},
      {"/opt/gw/tool", Standing::kNeedsDecision,
       "the file is writable by group or others (mode 0775)"},
      {"/opt/wdir/tool", Standing::kNeedsDecision,
       "directory /opt/wdir is writable by group or others (mode 0777)"},
      {"/opt/ok/link", Standing::kNeedsDecision, "symbolic link"},
      {"/opt/via/opt/ok/tool", Standing::kNeedsDecision, "directory /opt/via is a symbolic link"},
      {"/opt/ok/fifo", Standing::kNeedsDecision, "not a regular file"},
      {"/opt/ok/../ok/tool", Standing::kNeedsDecision, "not a canonical absolute path"},
      {"opt/ok/tool", Standing::kNeedsDecision, "not a canonical absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileStanding got = file_standing(view_, c.path, digest);
    EXPECT_EQ(got.standing, c.standing);
    // An empty expected reason is found in any string, so the draft case leaves the reason
    // unchecked.
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
  }
}

TEST_F(FileStandingTest, AFileOrDirectoryOfAnotherAccountNeedsADecision) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const core::Sha256 digest = core::sha256(std::string_view(kContent));
  ASSERT_EQ(::chown((root_ + "/opt/other/tool").c_str(), 65534, 65534), 0);
  // Here the file keeps its owner and its directory changes hands, so the directories above a file
  // must be checked as well.
  ASSERT_EQ(::chown((root_ + "/opt/real").c_str(), 65534, 65534), 0);
  EXPECT_EQ(file_standing(view_, "/opt/other/tool", digest).reason,
            "the file is owned by uid 65534, not root");
  EXPECT_EQ(file_standing(view_, "/opt/real/tool", digest).reason,
            "directory /opt/real is owned by uid 65534, not root");
}

// Package trust as the agent applies it: a file dpkg installed is exempt only while it is what
// dpkg recorded and root alone can change it; otherwise today's rules judge it.
TEST_F(FileStandingTest, APackagesFileIsExemptOnlyUnmodifiedAndRootsAlone) {
  testing::RootOwnerFs fs;  // the test's files and fake database read as root's
  testing::FakePackageDb db(root_);
  std::filesystem::create_directories(root_ + "/opt/pkg");
  ::chmod((root_ + "/opt/pkg").c_str(), 0755);
  for (const char* f : {"tool", "upgraded", "modified", "altered", "writable", "foreign"}) {
    write_file(root_ + "/opt/pkg/" + f, kContent, 0755);
  }
  write_file(root_ + "/opt/pkg/upgraded", "tool v2", 0755);
  write_file(root_ + "/opt/pkg/altered", "local change", 0755);
  ::chmod((root_ + "/opt/pkg/writable").c_str(), 0775);
  // The wrapper reports another owner for this one path, so unlike the chown test this needs no
  // root account.
  fs.not_root(root_ + "/opt/pkg/foreign");
  // Two comparisons are in play: disk against the database, and disk against what ran. upgraded
  // matches the database but not what ran, modified the reverse, and altered neither. writable and
  // foreign match both, so their mode and owner alone decide.
  db.md5sums("pkg", {{"/opt/pkg/tool", kContent},
                     {"/opt/pkg/upgraded", "tool v2"},
                     {"/opt/pkg/modified", "as shipped"},
                     {"/opt/pkg/altered", "as shipped"},
                     {"/opt/pkg/writable", kContent},
                     {"/opt/pkg/foreign", kContent}});
  const auto index = ident::build_package_index(fs, root_);
  // The message is evaluated only on failure, so an empty list is never indexed.
  ASSERT_TRUE(index->problems().empty()) << index->problems()[0];
  // The view takes a plain pointer, so index has to live as long as the view. Uid 0 counts as root
  // here because the wrapper reports the files as root's.
  const FsView view{fs, root_, 0, index.get()};

  const core::Sha256 digest = core::sha256(std::string_view(kContent));  // what ran
  struct Case {
    const char* path;
    Standing standing;
    // Tells the two kinds of exemption apart, which the standing alone does not.
    ident::OsExemption exemption;
    const char* reason;  // a part of it
  } cases[] = {
      {"/opt/pkg/tool", Standing::kExempt, ident::OsExemption::kPackage,
       "installed by a package, unmodified"},
      // Upgraded by dpkg since it ran: the agent exempts it as it is now.
      {"/opt/pkg/upgraded", Standing::kExempt, ident::OsExemption::kPackage,
       "installed by a package, unmodified"},
      // Changed after dpkg installed it, but still what ran: an ordinary file of root's.
      {"/opt/pkg/modified", Standing::kDraft, ident::OsExemption::kNone, ""},
      {"/opt/pkg/altered", Standing::kNeedsDecision, ident::OsExemption::kNone,
       "content no longer matches the recorded SHA-256"},
      {"/opt/pkg/writable", Standing::kNeedsDecision, ident::OsExemption::kNone,
       "the file is writable by group or others (mode 0775)"},
      {"/opt/pkg/foreign", Standing::kNeedsDecision, ident::OsExemption::kNone,
       "the file is owned by uid 65534, not root"},
      {"/usr/bin/prog", Standing::kExempt, ident::OsExemption::kPrefix,
       "the operating system's own"},
      // No package names it: judged as before.
      {"/opt/ok/tool", Standing::kDraft, ident::OsExemption::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileStanding got = file_standing(view, c.path, digest);
    EXPECT_EQ(got.standing, c.standing);
    EXPECT_EQ(got.exemption, c.exemption);
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
  }

  // Without the index only the prefix rule exempts.
  const FsView no_packages{fs, root_, 0};
  // The content is still what ran, so the same file falls back to an ordinary draft.
  EXPECT_EQ(file_standing(no_packages, "/opt/pkg/tool", digest).standing, Standing::kDraft);
}

}  // namespace
}  // namespace tervak::ctl
