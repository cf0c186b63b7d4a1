/*
 * Checks how a connector spools a report: it reduces the host identifier to a file name, prepares
 * a private spool directory, writes a temporary file there and renames it into place. Wrappers
 * around the real file system make single steps fail, shorten writes or swap the directory midway,
 * and the tests then look at what is left on disk. The number in a report name comes from a
 * counter shared by the whole process, so tests here read it from a name they find and do not
 * assume where it starts. Fixed clocks make the rest of the name predictable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/local_connector.h"
#include "records/serialize.h"
#include "support/temp_dir.h"

namespace tervak::connector {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::TempDir;

// The same instant in seconds and in nanoseconds. A clock fixed at kNow gives names that carry
// kNowNanos.
constexpr int64_t kNow = 1700000000;
constexpr uint64_t kNowNanos = 1700000000000000000u;

// Returns equal content on each call, so a test can serialize a second copy and compare it with
// the file on disk.
records::ReportBatch sample_batch() {
  records::ReportBatch batch;
  batch.host_id = "mac-01.example";
  batch.sent_at = kNow;
  batch.active_policy_version = 4;
  records::EnforcementEvent event;
  event.ts = kNow - 5;
  event.subject.path = "/bin/ls";
  event.reason = core::Reason::kDefaultAllow;
  batch.events.push_back(event);
  return batch;
}

// The sequence number in a report name.
uint64_t seq_of(const std::string& name) {
  std::smatch m;
  // The group can hold only digits and must follow a hyphen, so it takes the whole last field: 42
  // in "report-host--5-0-42.json".
  static const std::regex kName(R"(report-.*-(\d+)\.json)");
  EXPECT_TRUE(std::regex_match(name, m, kName)) << name;
  // A name that does not match has already failed the check above, and the empty group makes
  // stoull throw, which ends the test.
  return std::stoull(m[1]);
}

// Letters, digits, '-', '.' and '_' are kept, other bytes are dropped. Dots may remain, but
// without a slash they cannot lead out of the spool: "my host/../x" becomes "myhost..x". Both
// bytes of the accented letter go, and a name with nothing left becomes "host".
TEST(ReportName, ReducesTheHostIdentifier) {
  std::string alnum100;
  // Repeats ten kept characters up to a length of 100, well over the bound of 64.
  for (int i = 0; i < 100; ++i) alnum100.push_back("abcXYZ0189"[i % 10]);
  struct Case {
    std::string host_id;
    std::string want;
  } cases[] = {
      {"mac-01.corp_example", "mac-01.corp_example"},
      {"my host/../x", "myhost..x"},
      {" /\\:*", "host"},
      {"", "host"},
      {"caf\xc3\xa9", "caf"},
      {alnum100, alnum100.substr(0, 64)},
      // The bound counts kept characters, not input bytes.
      {"/" + alnum100, alnum100.substr(0, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_id);
    EXPECT_EQ(report_host_component(c.host_id), c.want);
  }
}

TEST(ReportName, HasStemNanosAndSeq) {
  // After the host come the batch's sent_at, the clock's nanoseconds and the sequence number. A
  // negative sent_at keeps its sign, hence the two hyphens in the next name.
  EXPECT_EQ(report_file_name("mac 01", 1700000000, 123, 0), "report-mac01-1700000000-123-0.json");
  EXPECT_EQ(report_file_name("", -5, 0, 42), "report-host--5-0-42.json");
}

TEST(Report, SpoolsPrettyJsonAtomicallyNamed) {
  TempDir inbox;
  platform::FixedClock clock(kNow);
  // The test does not create "in", so report() has to make the inbox as well as the spool inside
  // it.
  LocalConnector conn(inbox / "in", platform::real_fs(), clock);
  const auto batch = sample_batch();

  ASSERT_TRUE(conn.report(batch));
  auto second = batch;
  second.host_id = "other host";
  second.sent_at = -7;
  ASSERT_TRUE(conn.report(second));

  const std::string spool = inbox / "in/spool";
  EXPECT_EQ(conn.spool_dir(), spool);
  EXPECT_EQ(mode_of(spool), 0700u);
  const auto names = names_in(spool);
  ASSERT_EQ(names.size(), 2u);
  // Sorted: "report-mac-..." before "report-otherhost-...".
  const uint64_t seq = seq_of(names[0]);
  EXPECT_EQ(names[0], fmt::format("report-mac-01.example-{}-{}-{}.json", kNow, kNowNanos, seq));
  EXPECT_EQ(names[1], fmt::format("report-otherhost--7-{}-{}.json", kNowNanos, seq + 1));
  EXPECT_EQ(testing::read_file(spool + "/" + names[0]), records::to_pretty_json(batch));
  EXPECT_EQ(testing::read_file(spool + "/" + names[1]), records::to_pretty_json(second));
  // The report is readable by its owner only, as is the directory around it.
  EXPECT_EQ(mode_of(spool + "/" + names[0]), 0600u);
}

TEST(Report, TightensAnExistingSpoolDirectory) {
  TempDir inbox;
  // A spool that already exists is kept, but its mode is brought down to 0700.
  ASSERT_EQ(::mkdir((inbox / "spool").c_str(), 0755), 0);
  LocalConnector conn(inbox.path());
  ASSERT_TRUE(conn.report(sample_batch()));
  EXPECT_EQ(mode_of(inbox / "spool"), 0700u);
}

TEST(Report, RefusesASymlinkedSpool) {
  TempDir inbox;
  TempDir elsewhere;
  // Sets a known mode that differs from 0700, so the check at the end would notice if the link's
  // target had been tightened.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (inbox / "spool").c_str()), 0);
  LocalConnector conn(inbox.path());
  auto r = conn.report(sample_batch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (inbox / "spool") + " is a symlink; refusing to spool through it");
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
  EXPECT_EQ(mode_of(elsewhere.path()), 0755u);
}

// In a shared inbox (sticky, world-writable) another user made `spool` first. Its owner could
// read, delete or forge reports whatever mode it had, so nothing is written there and its mode
// is left as its owner set it.
TEST(Report, RefusesASpoolAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  TempDir inbox;
  ASSERT_EQ(::chmod(inbox.path().c_str(), 01777), 0);
  const std::string spool = inbox / "spool";
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  ASSERT_EQ(::chown(spool.c_str(), 4242, 4242), 0);
  platform::FakeAccounts accounts;
  // The ownership check asks this object for the process's user, while the kernel goes on seeing
  // root. The test can thus change identity without giving up its rights.
  accounts.set_effective_uid(0);
  LocalConnector conn(inbox.path(), platform::real_fs(), platform::real_clock(), accounts);
  auto r = conn.report(sample_batch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(),
            spool +
                " is owned by uid 4242, not root or this process (uid 0); refusing to spool "
                "into it");
  EXPECT_TRUE(names_in(spool).empty());
  // The refusal comes before the directory is tightened, so the mode is still 0755.
  EXPECT_EQ(mode_of(spool), 0755u);

  // Its own user's spool is fine.
  accounts.set_effective_uid(4242);
  // The same connector now accepts the directory, so the user is looked up for each report and not
  // once at construction. The real process is still root and can write there.
  ASSERT_TRUE(conn.report(sample_batch()));
  EXPECT_EQ(names_in(spool).size(), 1u);
  EXPECT_EQ(mode_of(spool), 0700u);
}

TEST(Report, SpoolPathThatIsAFileFailsToCreate) {
  TempDir inbox;
  testing::write_file(inbox / "spool", "");
  LocalConnector conn(inbox.path());
  auto r = conn.report(sample_batch());
  ASSERT_FALSE(r);
  // EEXIST from creating the directory is harmless only if a directory is there. With a plain file
  // in its place it is passed on as the cause.
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"create " + (inbox / "spool"), "File exists (os error 17)"}));
}

// Fails one step of the durable write. Once the spool directory is open every step must go
// through its descriptor, so the path-based calls that could be redirected are flagged.
class FaultyFs : public platform::ForwardingFs {
 public:
  // In the order of the write: content, file fsync, rename, directory fsync. A zero write is a
  // call that succeeds but takes no bytes.
  enum class Fault { kWrite, kZeroWrite, kFileFsync, kRename, kDirFsync };
  explicit FaultyFs(Fault fault) : ForwardingFs(platform::real_fs()), fault_(fault) {}

  Result<size_t> write(int fd, std::span<const std::byte> b) override {
    if (fault_ == Fault::kWrite) return std::unexpected(Error::os(ENOSPC));
    // A loop that simply tried again after zero bytes would never end. The test expects this to be
    // reported as ENOSPC.
    if (fault_ == Fault::kZeroWrite) return 0;
    return base_.write(fd, b);
  }
  // The two fsyncs of a report are told apart by order: the first is for the file, the second for
  // the directory after the rename.
  Result<void> fsync(int fd) override {
    ++fsyncs_;
    if (fault_ == Fault::kFileFsync && fsyncs_ == 1) return std::unexpected(Error::os(EIO));
    if (fault_ == Fault::kDirFsync && fsyncs_ == 2) return std::unexpected(Error::os(EIO));
    return base_.fsync(fd);
  }
  Result<void> sys_renameat(int od, const std::string& a, int nd, const std::string& b) override {
    if (fault_ == Fault::kRename) return std::unexpected(Error::os(EXDEV));
    return ForwardingFs::sys_renameat(od, a, nd, b);
  }
  // This call and the two after it record a test failure but still do the work, so the rest of the
  // report runs as usual.
  Result<void> sys_chmod(const std::string& p, mode_t m) override {
    ADD_FAILURE() << "chmod by path: " << p;
    return ForwardingFs::sys_chmod(p, m);
  }
  Result<void> sys_rename(const std::string& a, const std::string& b) override {
    ADD_FAILURE() << "rename by path: " << a;
    return ForwardingFs::sys_rename(a, b);
  }
  Result<void> sys_unlink(const std::string& p) override {
    ADD_FAILURE() << "unlink by path: " << p;
    return ForwardingFs::sys_unlink(p);
  }

 private:
  Fault fault_;
  // Counts over the object's life, so an instance serves a single report. The test makes a new one
  // for each case.
  int fsyncs_ = 0;
};

TEST(Report, FailedWriteLeavesNoTemporaryFile) {
  using Fault = FaultyFs::Fault;
  struct Case {
    const char* name;
    Fault fault;
    const char* cause;
    bool report_visible;  // the rename happened before the failure
  } cases[] = {
      {"write", Fault::kWrite, "No space left on device (os error 28)", false},
      {"zero-byte write", Fault::kZeroWrite, "No space left on device (os error 28)", false},
      {"file fsync", Fault::kFileFsync, "Input/output error (os error 5)", false},
      {"rename", Fault::kRename, "Invalid cross-device link (os error 18)", false},
      {"directory fsync", Fault::kDirFsync, "Input/output error (os error 5)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inbox;
    FaultyFs fs(c.fault);
    LocalConnector conn(inbox.path(), fs);
    auto r = conn.report(sample_batch());
    ASSERT_FALSE(r);
    const std::string spool = inbox / "spool";
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"write report to " + spool, c.cause}));
    const auto names = names_in(spool);
    // Once renamed, the report stays even though the directory fsync failed: the caller gets an
    // error while the file is visible. In the other cases the spool is empty again.
    EXPECT_EQ(names.size(), c.report_visible ? 1u : 0u);
    // Temporary names start with a dot, finished ones with "report", so the first letter tells
    // them apart.
    for (const auto& n : names) EXPECT_EQ(n.front(), 'r') << n;
  }
}

TEST(Report, SpoolThatCannotBeOpenedIsReturnedBeforeAnyWrite) {
  TempDir inbox;
  class NoDirOpen : public platform::ForwardingFs {
   public:
    NoDirOpen() : ForwardingFs(platform::real_fs()) {}
    Result<int> sys_open(const std::string& p, int f, mode_t m) override {
      // Only opens that ask for a directory fail, so the error comes from opening the spool and
      // not from a file within it.
      if (f & O_DIRECTORY) return std::unexpected(Error::os(EMFILE));
      return ForwardingFs::sys_open(p, f, m);
    }
  } fs;
  LocalConnector conn(inbox.path(), fs);
  auto r = conn.report(sample_batch());
  ASSERT_FALSE(r);
  // The system error comes back bare, without the "write report to" context that failures of the
  // write itself carry.
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Too many open files (os error 24)"}));
  // The directory was created before the open was tried, so it exists and is merely empty.
  EXPECT_TRUE(names_in(inbox / "spool").empty());
}

// Someone who can write the inbox replaces the spool with a link to another directory at the
// worst moments: just after its status was read (the open must refuse the link), or just after
// it was opened (every later step must still land in the directory that was opened).
class SwappingFs : public platform::ForwardingFs {
 public:
  enum class When { kAfterLstat, kAfterOpen };
  SwappingFs(When when, std::string spool, std::string target)
      : ForwardingFs(platform::real_fs()),
        when_(when),
        spool_(std::move(spool)),
        target_(std::move(target)) {}

  std::string moved() const { return spool_ + ".moved"; }

  Result<struct stat> sys_lstat(const std::string& p) override {
    // The status is taken before the swap, so the caller is told of a real directory that is no
    // longer at that path.
    auto st = ForwardingFs::sys_lstat(p);
    if (when_ == When::kAfterLstat && p == spool_) swap();
    return st;
  }
  // The mode is set through the descriptor, which makes this call the first sign that the open is
  // done. The swap comes before the real fchmod, so the new mode must land on the moved directory.
  Result<void> fchmod(int fd, mode_t m) override {
    if (when_ == When::kAfterOpen) swap();
    return base_.fchmod(fd, m);
  }

 private:
  void swap() {
    // Swaps once only. A second run would find the link at the spool's path and try to rename that
    // onto the moved directory.
    if (swapped_) return;
    swapped_ = true;
    // A rename leaves the directory itself unchanged, so a descriptor opened earlier still refers
    // to it under the new name.
    ASSERT_EQ(::rename(spool_.c_str(), moved().c_str()), 0);
    ASSERT_EQ(::symlink(target_.c_str(), spool_.c_str()), 0);
  }

  When when_;
  std::string spool_;
  std::string target_;
  bool swapped_ = false;
};

TEST(Report, SpoolSwappedForALinkNeverRedirectsTheReport) {
  using When = SwappingFs::When;
  struct Case {
    const char* name;
    When when;
    bool succeeds;
  } cases[] = {
      {"after the status check", When::kAfterLstat, false},
      {"after the open", When::kAfterOpen, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir inbox;
    TempDir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    const std::string spool = inbox / "spool";
    // The directory has to be there beforehand, or there would be nothing to move aside at the
    // status check.
    ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
    SwappingFs fs(c.when, spool, elsewhere.path());
    LocalConnector conn(inbox.path(), fs);

    auto r = conn.report(sample_batch());
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().one_line());
    if (!r) {
      // O_NOFOLLOW together with O_DIRECTORY: Linux answers ENOTDIR, others ELOOP.
      const auto chain = r.error().chain();
      EXPECT_TRUE(chain == std::vector<std::string>{"Not a directory (os error 20)"} ||
                  chain ==
                      std::vector<std::string>{"Too many levels of symbolic links (os error 40)"})
          << r.error().one_line();
    }
    // Whether the report succeeded or not, the link's target must get no file and keep its mode.
    EXPECT_TRUE(names_in(elsewhere.path()).empty());
    EXPECT_EQ(mode_of(elsewhere.path()), 0755u);
    // The directory that was checked holds the report, or nothing when the open refused.
    const auto names = names_in(fs.moved());
    ASSERT_EQ(names.size(), c.succeeds ? 1u : 0u);
    if (c.succeeds) {
      EXPECT_EQ(mode_of(fs.moved()), 0700u);
      EXPECT_EQ(testing::read_file(fs.moved() + "/" + names[0]),
                records::to_pretty_json(sample_batch()));
    }
  }
}

TEST(Report, ShortWritesStillGiveTheWholeReport) {
  TempDir inbox;
  // Short writes must be continued, not taken for the whole.
  class ShortFs : public platform::ForwardingFs {
   public:
    ShortFs() : ForwardingFs(platform::real_fs()) {}
    Result<size_t> write(int fd, std::span<const std::byte> b) override {
      // Takes at most 7 bytes a call, so 20 bytes would need three writes of 7, 7 and 6.
      return base_.write(fd, b.first(std::min<size_t>(b.size(), 7)));
    }
  } fs;
  LocalConnector conn(inbox.path(), fs);
  ASSERT_TRUE(conn.report(sample_batch()));
  const auto names = names_in(inbox / "spool");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testing::read_file(inbox / "spool/" + names[0]),
            records::to_pretty_json(sample_batch()));
}

TEST(Report, ExistingTemporaryFileIsACollisionNotAnOverwrite) {
  TempDir inbox;
  platform::FixedClock clock(kNow);
  LocalConnector conn(inbox.path(), platform::real_fs(), clock);
  const auto batch = sample_batch();
  ASSERT_TRUE(conn.report(batch));
  const std::string spool = inbox / "spool";
  // The counter goes up by one for each report, and the clock stands still, so the next report's
  // name can be worked out in full.
  const uint64_t next = seq_of(names_in(spool)[0]) + 1;
  const std::string name = report_file_name(batch.host_id, batch.sent_at, kNowNanos, next);
  // The temporary name is the final one with a dot in front and ".tmp" behind. Taking it in
  // advance makes the next report's exclusive create fail with EEXIST.
  testing::write_file(spool + "/." + name + ".tmp", "someone else's");

  auto r = conn.report(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"write report to " + spool, "File exists (os error 17)"}));
  // The failed attempt removes the temporary file and consumes its number.
  EXPECT_EQ(names_in(spool).size(), 1u);
  // Trying again works because it draws a new number and so a new temporary name.
  ASSERT_TRUE(conn.report(batch));
  EXPECT_EQ(names_in(spool).back(),
            report_file_name(batch.host_id, batch.sent_at, kNowNanos, next + 1));
}

// Reports from many threads at once, through one connector and with a clock that never moves:
// only the per-process number tells the names apart, so a shared number would show as a failed
// report (the temporary name taken) or a lost one (renamed over another).
TEST(ReportConcurrent, ThreadsNeverShareANameAndEveryFileIsWhole) {
  constexpr int kThreads = 8;
  constexpr int kReports = 16;
  TempDir inbox;
  platform::FixedClock clock(kNow);
  LocalConnector conn(inbox.path(), platform::real_fs(), clock);
  auto batch_for = [](int t, int i) {
    records::ReportBatch batch = sample_batch();
    // Gives each report a version of its own from 0 to 127, for example 3 * 16 + 5 = 53 for thread
    // 3, report 5. Lost or mixed-up content then shows in the comparison.
    batch.active_policy_version = static_cast<uint64_t>(t * kReports + i);
    return batch;
  };
  // Sized before the threads start, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        auto r = conn.report(batch_for(t, i));
        if (!r) failures[t].push_back(r.error().one_line());
      }
    });
  }
  // The lists of failures and the spool are read only after the threads have ended. In the next
  // line front() is evaluated only when the check fails, so an empty list is never asked for its
  // first element.
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();

  // A multiset keeps duplicates, so a report written twice in place of another would not compare
  // equal.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kReports; ++i) want.insert(records::to_pretty_json(batch_for(t, i)));
  }
  const std::string spool = inbox / "spool";
  const auto names = names_in(spool);
  std::set<uint64_t> seqs;
  std::multiset<std::string> got;
  for (const auto& name : names) {
    EXPECT_EQ(name.front(), 'r') << "left behind: " << name;
    seqs.insert(seq_of(name));
    got.insert(testing::read_file(spool + "/" + name));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kReports));
  // A set drops repeats, so equal sizes mean that no two files carry the same number.
  EXPECT_EQ(seqs.size(), names.size());
  // Compares whole file contents, so a cut or interleaved report fails here even if the number of
  // files is right.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tervak::connector
