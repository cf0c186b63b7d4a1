// dpkg's database as the package index reads it: the md5sums and conffile parsers over tables of
// good and malformed lines, the index built from a fake database in a temporary tree (what is
// trusted, what is left out, what a rebuild reads again), and the offline exemption check tools
// use.
#include "ident/package_index.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ident/os_exemption.h"
#include "ident/package_db.h"
#include "support/package_db.h"
#include "support/temp_dir.h"

namespace tervak::ident {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::md5_hex;
using testing::TempDir;
using testing::write_file;

// Exactly 32 hex digits, the length of an MD5 written out. The parser tables use it wherever only
// the path matters, and spoil it by small edits: dropping one digit and adding "g" keeps the
// length but not the alphabet.
constexpr char kHex[] = "0123456789abcdef0123456789abcdef";

// A string that does not decode is recorded as a failure but does not stop the test, since EXPECT
// is used in a function that returns a value.
core::Md5 md5_from_hex(const std::string& hex) {
  core::Md5 out{};
  EXPECT_TRUE(core::hex_decode(hex, std::span(out)));
  return out;
}

// Order is kept, so comparing the result with a list of paths also checks that entries come out in
// the order of the text.
std::vector<std::string> paths_of(const std::vector<PackageFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(ParseMd5sums, KeepsWhatTheExemptionCanUseAndSkipsMalformedLines) {
  const std::string h = kHex;
  struct Case {
    const char* name;
    std::string text;
    // Paths as they are looked up, absolute: "etc/cron.daily/apt" in the text becomes
    // "/etc/cron.daily/apt".
    std::vector<std::string> kept;
    // Malformed lines only. A path under the exempt prefixes or a dynamic loader is dropped
    // without being counted. The six here are a short digest, a non-hex digit, a single space
    // before the path, an empty path, a digest alone, and a path ending in a slash.
    size_t skipped;
  } cases[] = {
      {"a file outside the prefixes", h + "  etc/cron.daily/apt\n", {"/etc/cron.daily/apt"}, 0},
      {"binary marker, no final newline, CRLF",
       h + " *opt/a\r\n" + h + "  opt/b",
       {"/opt/a", "/opt/b"},
       0},
      {"a leading slash is taken as it is", h + "  /opt/a\n", {"/opt/a"}, 0},
      {"a name with spaces", h + "  opt/a b\n", {"/opt/a b"}, 0},
      {"under the prefixes: exempt already, not kept, not malformed",
       h + "  usr/bin/ls\n" + h + "  bin/ls\n" + h + "  var/lib/dpkg/info/x.postinst\n",
       {},
       0},
      {"a lookalike of a prefix is kept", h + "  usrx/bin/ls\n", {"/usrx/bin/ls"}, 0},
      {"a dynamic loader never", h + "  lib64/ld-linux-x86-64.so.2\n", {}, 0},
      {"malformed lines around a good one",
       "short  opt/x\n" + h.substr(1) + "g  opt/x\n" + h + " opt/x\n" + h + "  \n" + h + "\n" + h +
           "  opt/ok\n" + h + "  opt/dir/\n",
       {"/opt/ok"},
       6},
      {"an empty file", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PackageFile> out;
    const ParseCounts counts = parse_md5sums(c.text, out);
    EXPECT_EQ(paths_of(out), c.kept);
    EXPECT_EQ(counts.kept, c.kept.size());
    EXPECT_EQ(counts.skipped, c.skipped);
    for (const auto& f : out) EXPECT_EQ(f.md5, md5_from_hex(kHex));
  }
}

// The state of a package may follow its conffiles within a paragraph, so no line can be judged
// before the paragraph ends. A paragraph with no Status at all counts as installed, which is why
// /etc/b is kept in the case with several paragraphs.
TEST(ParseStatusConffiles, ConffilesOfInstalledPackagesOnly) {
  const std::string h = kHex;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
    // A newconffile line is dropped without being counted. The three counted lines have no digest,
    // a relative path, and a digest that is not hex.
    size_t skipped;
  } cases[] = {
      {"flags after the digest, a path with spaces",
       "Package: cron\nStatus: install ok installed\nConffiles:\n /etc/init.d/cron " + h +
           "\n /etc/cron.daily/a b " + h + " obsolete\n /etc/x " + h +
           " obsolete remove-on-upgrade\nDescription: x\n more text " + h + "\n",
       {"/etc/init.d/cron", "/etc/cron.daily/a b", "/etc/x"},
       0},
      {"newconffile is not installed yet",
       "Package: a\nStatus: install ok unpacked\nConffiles:\n /etc/a newconffile\n",
       {},
       0},
      {"a package with only its configuration left, and one not installed",
       "Package: a\nStatus: deinstall ok config-files\nConffiles:\n /etc/a " + h +
           "\n\nPackage: b\nConffiles:\n /etc/b " + h + "\nStatus: purge ok not-installed\n",
       {},
       0},
      {"Status after Conffiles, field names in any case, several paragraphs",
       "Package: a\nconffiles:\n /etc/a " + h + "\nSTATUS: install ok half-configured\n\n\n" +
           "Package: b\nConffiles:\n /etc/b " + h + "\n",
       {"/etc/a", "/etc/b"},
       0},
      {"malformed conffile lines",
       "Package: a\nConffiles:\n /etc/a\n etc/relative " + h + "\n /etc/b nothex\n /etc/c " + h +
           "\n",
       {"/etc/c"},
       3},
      {"under a prefix: not kept", "Package: a\nConffiles:\n /usr/lib/a.conf " + h + "\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PackageFile> out;
    const ParseCounts counts = parse_status_conffiles(c.text, out);
    EXPECT_EQ(paths_of(out), c.kept);
    EXPECT_EQ(counts.skipped, c.skipped);
  }
}

// A fake database and files of packages, outside its tree as on a host.
class PackageIndexTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns only from the function it is in, so the wrapper is needed to stop
  // SetUp when start_in fails.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_in(tmp_.path())); }
  // A fresh tree under `base`, for one case of a table.
  void start_in(const std::string& base) {
    // The program and the conffile lie beside the root, not in it. The database names them by
    // their real absolute paths, and those are the paths the tests look up.
    root_ = base + "/root";
    prog_ = base + "/prog";
    conf_ = base + "/conf";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    // Replaces the database of an earlier call, so a table can start again in a new directory
    // after SetUp has already made one.
    db_.emplace(root_);
    write_file(prog_, "program", 0755);
    write_file(conf_, "#!/bin/sh\n", 0755);
    // Two lines here and one conffile make an index of two entries, because the path under /usr is
    // not kept. The program comes from md5sums and the conffile from status, so damage to one
    // source leaves the other's entry.
    db_->md5sums("pkg", {{prog_, "program"}, {"/usr/bin/other", "x"}});
    db_->conffiles("pkg", {{conf_, "#!/bin/sh\n"}});
  }
  std::shared_ptr<const PackageIndex> build(const PackageIndex* previous = nullptr) {
    return build_package_index(fs_, root_, previous);
  }

  TempDir tmp_;
  std::string root_;
  std::string prog_;
  std::string conf_;
  // Optional because it is built from root_, which is known only once start_in has run.
  std::optional<testing::FakePackageDb> db_;
  // Shows files as owned by root whoever runs the tests, except those given to not_root, which
  // show owner 65534.
  testing::RootOwnerFs fs_;
};

TEST_F(PackageIndexTest, IndexesMd5sumsAndConffilesOfATrustedDatabase) {
  auto index = build();
  EXPECT_EQ(index->size(), 2u) << "the file under /usr is left to the prefix rule";
  EXPECT_TRUE(index->problems().empty());
  // The stamp is computed again from the untouched database. Equality here is what lets a
  // differing stamp mean that the database has changed.
  EXPECT_EQ(index->stamp(), package_db_stamp(fs_, root_));
  // The arguments after the path are the owner, the full st_mode (0100000 marks a regular file)
  // and the digest. The three refusals below each change just one of them: the digest, then the
  // owner, then the group write bit.
  EXPECT_TRUE(index->trusts(prog_, 0, 0100755, md5_from_hex(md5_hex("program"))));
  EXPECT_TRUE(index->trusts(conf_, 0, 0100755, md5_from_hex(md5_hex("#!/bin/sh\n"))));
  EXPECT_FALSE(index->trusts(prog_, 0, 0100755, md5_from_hex(md5_hex("changed"))));
  EXPECT_FALSE(index->trusts(prog_, 1000, 0100755, md5_from_hex(md5_hex("program"))));
  EXPECT_FALSE(index->trusts(prog_, 0, 0100775, md5_from_hex(md5_hex("program"))));
  EXPECT_FALSE(index->wants(prog_ + "x", 0, 0100755));
}

TEST_F(PackageIndexTest, LeavesOutWhatOthersThanRootCanChange) {
  using testing::FakePackageDb;
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros in the lambdas need that. The caller wraps it so that
    // damage that could not be done ends the test.
    std::function<void(FakePackageDb&, testing::RootOwnerFs&)> damage;
    size_t entries;
    const char* problem;
  } cases[] = {
      {"md5sums writable by others",
       [](FakePackageDb& db, auto&) {
         ASSERT_EQ(::chmod(db.md5sums_path("pkg").c_str(), 0646), 0);
       },
       1, "pkg.md5sums can be changed by others than root (owner 0, mode 646); not trusted"},
      {"status writable by its group",
       [](FakePackageDb& db, auto&) { ASSERT_EQ(::chmod(db.status_path().c_str(), 0664), 0); }, 1,
       "status can be changed by others than root (owner 0, mode 664)"},
      {"md5sums of another owner",
       [](FakePackageDb& db, testing::RootOwnerFs& fs) { fs.not_root(db.md5sums_path("pkg")); }, 1,
       "pkg.md5sums can be changed by others than root (owner 65534"},
      {"the info directory writable by others",
       [](FakePackageDb& db, auto&) { ASSERT_EQ(::chmod((db.dpkg() + "/info").c_str(), 0777), 0); },
       1, "info can be changed by others than root"},
      {"md5sums replaced by a link",
       [](FakePackageDb& db, auto&) {
         // symlink fails with EEXIST while the name is taken, so the file goes first.
         ASSERT_EQ(::unlink(db.md5sums_path("pkg").c_str()), 0);
         ASSERT_EQ(::symlink("/var/lib/dpkg/info/dpkg.md5sums", db.md5sums_path("pkg").c_str()), 0);
       },
       1, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory: start_in makes its root with mkdir, which would fail on
    // the second pass, and damage from one case must not reach the next.
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_in(dir.path()));
    // Used in place of fs_ so that a path marked by not_root is forgotten after its case.
    testing::RootOwnerFs fs;
    ASSERT_NO_FATAL_FAILURE(c.damage(*db_, fs));
    auto index = build_package_index(fs, root_);
    // One source is distrusted and the other still counts, so one of the two entries remains and
    // exactly one problem is reported.
    EXPECT_EQ(index->size(), c.entries);
    ASSERT_EQ(index->problems().size(), 1u);
    EXPECT_THAT(index->problems()[0], HasSubstr(c.problem));
  }
}

TEST_F(PackageIndexTest, NoDatabaseIsAnEmptyIndexWithoutProblems) {
  // The directory is never created. The result is still an index that can be asked, not a null
  // pointer, so callers need no special case.
  auto index = build_package_index(fs_, tmp_ / "elsewhere");
  EXPECT_EQ(index->size(), 0u);
  EXPECT_TRUE(index->problems().empty());
  EXPECT_FALSE(index->wants(prog_, 0, 0100755));
}

TEST_F(PackageIndexTest, PendingUpdatesAddTheirConffiles) {
  const std::string updates = db_->dpkg() + "/updates";
  // The fixture makes no such directory, or this mkdir would fail. The other tests expect no
  // problems without it, so its absence is normal.
  ASSERT_EQ(::mkdir(updates.c_str(), 0755), 0);
  const std::string fresh = tmp_ / "fresh.conf";
  write_file(updates + "/0000",
             "Package: new\nStatus: install ok half-configured\nConffiles:\n " + fresh + " " +
                 md5_hex("new") + "\n",
             0644);
  write_file(updates + "/tmp.i", "Package: x\nConffiles:\n /etc/ignored " + md5_hex("x") + "\n",
             0644);
  auto index = build();
  // The file itself is never written. The index judges the owner, mode and digest it is handed and
  // does not look at the disk for them.
  EXPECT_TRUE(index->trusts(fresh, 0, 0100644, md5_from_hex(md5_hex("new"))));
  EXPECT_FALSE(index->wants("/etc/ignored", 0, 0100644)) << "not one of dpkg's journal entries";
}

// Counts reads of each md5sums file.
class CountingFs : public testing::RootOwnerFs {
 public:
  // Only the descriptor is known here, so the path is found through /proc/self/fd. When that fails
  // the read goes uncounted but is still passed on.
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not end the text with a null byte, so the string below is built from the
    // returned length.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) ++reads[std::string(target, static_cast<size_t>(n))];
    return RootOwnerFs::read(fd, buf);
  }
  // Keyed by path and counting calls, not bytes. One file may take several calls, so tests ask
  // only for zero or more than zero.
  std::map<std::string, int> reads;
};

TEST_F(PackageIndexTest, ARebuildReadsAgainOnlyWhatChanged) {
  db_->md5sums("other", {{tmp_ / "other", "other"}});
  CountingFs counting;
  auto first = build_package_index(counting, root_);
  // The program, the conffile and the file of the second package.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_GT(counting.reads[db_->md5sums_path("pkg")], 0);
  // From here on the counts belong to the rebuild alone.
  counting.reads.clear();

  // An upgrade of "pkg": its new md5sums is a new file, renamed into place as dpkg does.
  write_file(prog_, "program v2", 0755);
  // The leading slash is cut off because md5sums lists paths relative to the root.
  write_file(db_->md5sums_path("pkg") + ".new", md5_hex("program v2") + "  " + prog_.substr(1),
             0644);
  ASSERT_EQ(::rename((db_->md5sums_path("pkg") + ".new").c_str(), db_->md5sums_path("pkg").c_str()),
            0);
  EXPECT_NE(package_db_stamp(counting, root_), first->stamp());
  // The first index must still be alive here, as it is passed as a plain pointer and its entries
  // for unchanged files are reused.
  auto second = build_package_index(counting, root_, first.get());
  EXPECT_GT(counting.reads[db_->md5sums_path("pkg")], 0);
  EXPECT_EQ(counting.reads[db_->md5sums_path("other")], 0) << "unchanged: taken from the first";
  EXPECT_TRUE(second->trusts(tmp_ / "other", 0, 0100755, md5_from_hex(md5_hex("other"))));
  EXPECT_TRUE(second->trusts(prog_, 0, 0100755, md5_from_hex(md5_hex("program v2"))));
  // The old digest must be gone: entries of a changed file are replaced, not added to those of the
  // previous index.
  EXPECT_FALSE(second->trusts(prog_, 0, 0100755, md5_from_hex(md5_hex("program"))));
}

TEST_F(PackageIndexTest, OfflineCheckAsTheAgentWouldDecide) {
  const std::string usr_bin = root_ + "/usr/bin";
  ASSERT_EQ(::mkdir((root_ + "/usr").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(usr_bin.c_str(), 0755), 0);
  write_file(usr_bin + "/tool", "tool", 0755);
  const std::string loader = tmp_ / "ld-linux-x86-64.so.2";
  write_file(loader, "loader", 0755);
  const std::string modified = tmp_ / "modified";
  write_file(modified, "local change", 0755);
  const std::string foreign = tmp_ / "foreign";
  write_file(foreign, "program", 0755);
  fs_.not_root(foreign);
  const std::string writable = tmp_ / "writable";
  write_file(writable, "program", 0775);
  // The mode given when a file is created is reduced by the umask, typically 022, which would turn
  // 0775 into 0755 and leave nothing to refuse.
  ASSERT_EQ(::chmod(writable.c_str(), 0775), 0);
  // Apart from "modified", each file's contents match its listed digest. A refusal of the loader,
  // the foreign or the writable file therefore comes from its name, owner or mode and not from a
  // mismatch.
  db_->md5sums("pkg", {{prog_, "program"},
                       {loader, "loader"},
                       {modified, "as shipped"},
                       {foreign, "program"},
                       {writable, "program"}});
  auto index = build();

  struct Case {
    std::string path;  // as the exec names it: host paths under the fake root are `root_`-less
    std::string root;
    OsExemption want;
    // True when the index names the file and its owner and mode pass. The modified file is named
    // yet not exempt, since only its digest disagrees.
    bool named;
  } cases[] = {
      {prog_, "/", OsExemption::kPackage, true},
      {conf_, "/", OsExemption::kPackage, true},
      {"/usr/bin/tool", root_, OsExemption::kPrefix, false},
      {modified, "/", OsExemption::kNone, true},
      {loader, "/", OsExemption::kNone, false},
      {foreign, "/", OsExemption::kNone, false},
      {writable, "/", OsExemption::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = check_os_exemption(fs_, c.root, c.path, *index);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(got->exemption, c.want);
    EXPECT_EQ(got->package_named, c.named);
    EXPECT_EQ(got->md5.has_value(), c.named) << "MD5 only for a file the index can trust";
  }
  auto same = check_os_exemption(fs_, "/", prog_, *index);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sha256, core::sha256("program"));

  // The link points to a program that is exempt under its own path, so only the link can be the
  // cause. The check returns an error here, not a result saying kNone.
  ASSERT_EQ(::symlink(prog_.c_str(), (tmp_ / "link").c_str()), 0);
  EXPECT_FALSE(check_os_exemption(fs_, "/", tmp_ / "link", *index)) << "never through a link";
  EXPECT_FALSE(check_os_exemption(fs_, "/", tmp_.path(), *index)) << "a directory";
}

}  // namespace
}  // namespace tervak::ident
