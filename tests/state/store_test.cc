/*
 * Runs Store against real temporary directories: how it opens or refuses a data directory, how it
 * locks out a second writer, how version and time floors move and reach replay.json, and what a
 * reader group may see. StoreTest gives each test its own paths, which do not exist until
 * make_state_dir or a writable open creates them. CountingFs sits between a store and the real
 * file system to count state-file renames and inject errors. Many tests reopen the store or read
 * the file back, to tell what is on disk from what is only in memory.
 */
#include "state/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>

#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "support/temp_dir.h"

namespace tervak::state {
namespace {

using core::DocKind;
using testing::read_file;
using testing::TempDir;
using testing::mode_of;
using testing::exists;
using testing::write_file;

// The corrupt-file message contains this dash, while the missing-file message uses a plain hyphen;
// the tests compare both exactly.
constexpr char kEnDash[] = "\u2013";

std::array<uint8_t, 32> filled_key(uint8_t fill) {
  std::array<uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// The hex text of filled_key(fill).
std::string hex_of(const char* pair) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += pair;
  return s;
}

// Uses lstat, so for a link it reports the group of the link itself and not of its target.
gid_t gid_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// Counts state-file replacements and fails the ones it is told to.
class CountingFs final : public platform::ForwardingFs {
 public:
  CountingFs() : ForwardingFs(platform::real_fs()) {}
  int renames = 0;
  // An error that is set fails every matching call until it is reset, so a test can break the
  // disk, look at the store, and then repair it.
  std::optional<int> rename_errno, write_errno, fchown_errno;

  Result<void> sys_renameat(int od, const std::string& a, int nd, const std::string& b) override {
    // Counted before the injected failure, so a rename that was made to fail counts as well.
    ++renames;
    if (rename_errno) return std::unexpected(Error::os(*rename_errno));
    return ForwardingFs::sys_renameat(od, a, nd, b);
  }
  Result<size_t> write(int fd, std::span<const std::byte> b) override {
    if (write_errno) return std::unexpected(Error::os(*write_errno));
    return base_.write(fd, b);
  }
  Result<void> fchown(int fd, uid_t u, gid_t g) override {
    if (fchown_errno) return std::unexpected(Error::os(*fchown_errno));
    return base_.fchown(fd, u, g);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  Result<Store> open(bool writable, std::optional<gid_t> group = std::nullopt,
                     platform::Fs& fs = platform::real_fs()) {
    return Store::open_inner(data_, writable, group, fs);
  }
  // ASSERT macros only work in functions returning void, and without a Store there is nothing to
  // return, so a failed open records its error and aborts the whole test process.
  Store open_ok(bool writable = true, platform::Fs& fs = platform::real_fs()) {
    auto s = open(writable, std::nullopt, fs);
    if (!s) {
      ADD_FAILURE() << s.error().one_line();
      std::abort();
    }
    return std::move(*s);
  }
  // Needs a data path that does not exist yet, so call it before the first writable open. A failed
  // ASSERT in here leaves only this helper, not the calling test.
  void make_state_dir() {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(state_dir_.c_str(), 0700), 0);
  }
  std::string state_file() const { return state_dir_ + "/replay.json"; }

  // Keep this order: members are initialised as declared, and each path is built from the one
  // before it.
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string state_dir_ = data_ + "/state";
};

TEST_F(StoreTest, FreshWritableOpenLaysOutAPrivateDirectory) {
  Store store = open_ok();
  EXPECT_TRUE(store.writable());
  EXPECT_EQ(store.dir(), state_dir_);
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(state_dir_), 0700u);
  EXPECT_EQ(mode_of(state_dir_ + "/lock"), 0600u);
  EXPECT_FALSE(exists(state_file())) << "nothing is written before the first persist";
  // With no file on disk the state still starts out in the current format, 2.
  EXPECT_EQ(store.state().format, 2);
  PersistState empty;
  empty.format = 2;
  EXPECT_EQ(store.state(), empty);

  // The first clock reading raises the time floor from 0, and that is what writes the file. The
  // expected text has no signers member, since an empty one is left out, and no final newline.
  EXPECT_EQ(store.effective_now(1700000000), 1700000000);
  EXPECT_EQ(read_file(state_file()),
            "{\n  \"versions\": {},\n  \"format\": 2,\n  \"time_floor\": 1700000000,\n"
            "  \"log_hwm\": 0\n}");
  EXPECT_EQ(mode_of(state_file()), 0600u);
}

TEST_F(StoreTest, WritableOpenTightensAReadableDataDirectory) {
  make_state_dir();
  // Starts with the setgid bit and with read access for others; a writable open without a reader
  // group has to end at 0700.
  ASSERT_EQ(::chmod(data_.c_str(), 02755), 0);
  ASSERT_EQ(::chmod(state_dir_.c_str(), 0755), 0);
  Store store = open_ok();
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(state_dir_), 0700u);
}

// A data or state directory that someone else owns or may write, or a state directory reached
// through a link, would let them plant or swap the lock, the state file and the log under the
// agent: start-up is refused, naming the directory, and nothing is created or changed.
TEST_F(StoreTest, DirectoriesOthersControlRefuseStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  // constexpr lets the lambdas below use it without a capture; with a capture they would no longer
  // convert to the plain function pointer in Case.
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    void (*plant)(const std::string& data, const std::string& elsewhere);
    const char* refused;  // the directory named, relative to the data directory ("" for itself)
    const char* reason;
  } cases[] = {
      {"state is a link to a directory of ours",
       [](auto& data, auto& elsewhere) {
         // The empty directory has to go first, as symlink does not replace an existing name.
         ASSERT_EQ(::rmdir((data + "/state").c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (data + "/state").c_str()), 0);
       },
       "/state", " is a symlink; refusing"},
      {"data owned by another user",
       [](auto& data, auto&) { ASSERT_EQ(::chown(data.c_str(), kOther, kOther), 0); }, "",
       " is owned by uid 4242, not root or this process (uid 0); refusing to start"},
      {"state owned by another user",
       [](auto& data, auto&) { ASSERT_EQ(::chown((data + "/state").c_str(), kOther, 0), 0); },
       "/state", " is owned by uid 4242, not root or this process (uid 0); refusing to start"},
      {"data group-writable", [](auto& data, auto&) { ASSERT_EQ(::chmod(data.c_str(), 0770), 0); },
       "",
       " is group/world-writable; refusing to start (the state and the event log must not be "
       "tamperable)"},
      {"state world-writable",
       [](auto& data, auto&) { ASSERT_EQ(::chmod((data + "/state").c_str(), 0702), 0); }, "/state",
       " is group/world-writable; refusing to start (the state and the event log must not be "
       "tamperable)"},
  };
  for (const auto& c : cases) {
    // A read-only open is refused on the same grounds and with the same text as a writable one.
    for (bool writable : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? ", writable" : ", read-only"));
      TempDir tmp;
      const std::string data = tmp / "data", elsewhere = tmp / "elsewhere";
      ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((data + "/state").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
      // The link's target is a private directory with a state file in the current format, so in
      // that case the link itself is what gets refused.
      write_file(elsewhere + "/replay.json", R"({"format":2,"log_hwm":0})", 0600);
      c.plant(data, elsewhere);
      // Taken after the plant, which may have changed it. A writable open normally tightens the
      // mode, so finding it unchanged shows that the refusal came first: 0770 stays 0770.
      const mode_t data_mode = mode_of(data);

      auto s = Store::open_inner(data, writable, std::nullopt);
      ASSERT_FALSE(s.has_value()) << "opened";
      EXPECT_EQ(s.error().one_line(), data + c.refused + c.reason);
      EXPECT_FALSE(exists(elsewhere + "/lock"));
      EXPECT_FALSE(exists(data + "/state/lock"));
      EXPECT_EQ(mode_of(data), data_mode);
    }
  }

  // The agent's own user may own both, and the reader group's 0750 on the data directory passes.
  make_state_dir();
  // The test still runs as root; the fake accounts report 4242 as the effective uid, so the
  // ownership check sees directories that belong to its own user.
  ASSERT_EQ(::chown(data_.c_str(), kOther, 0), 0);
  ASSERT_EQ(::chown(state_dir_.c_str(), kOther, 0), 0);
  // Group read and search do not trip the writable check. No reader group is passed, so the open
  // then tightens 0750 to 0700.
  ASSERT_EQ(::chmod(data_.c_str(), 0750), 0);
  platform::FakeAccounts accounts;
  accounts.set_effective_uid(kOther);
  auto own = Store::open_inner(data_, true, std::nullopt, platform::real_fs(), accounts);
  ASSERT_TRUE(own.has_value()) << own.error().one_line();
  EXPECT_EQ(mode_of(data_), 0700u);
}

// A directory that cannot be made or opened is named for itself: a failure on the data
// directory names the data directory, not the state directory inside it.
TEST_F(StoreTest, DirectoryThatCannotBeMadeIsTheOneNamed) {
  struct Case {
    const char* name;
    std::string data;  // a file stands in the way of it or of its state directory
    std::string want;
  } cases[] = {
      {"parent is a file", tmp_ / "file/data",
       "create " + tmp_ / "file/data" + ": Not a directory (os error 20)"},
      {"data is a file", tmp_ / "file", "create " + tmp_ / "file" + ": File exists (os error 17)"},
      {"state is a file", tmp_ / "data",
       "open " + tmp_ / "data/state" + ": Not a directory (os error 20)"},
  };
  // One layout serves all the cases: this file blocks the first two, and the file at data/state
  // blocks the third. An existing state entry is only rejected when it is opened as a directory,
  // which is why that message says "open" and the others say "create".
  write_file(tmp_ / "file", "");
  ASSERT_EQ(::mkdir((tmp_ / "data").c_str(), 0700), 0);
  write_file(tmp_ / "data/state", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::open_inner(c.data, /*writable=*/true, std::nullopt);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().one_line(), c.want);
  }
}

// Once opened, the state directory is reached through its descriptor only: swapping the path for
// another directory afterwards does not redirect the state file or the cached documents.
TEST_F(StoreTest, WritesFollowTheOpenedStateDirectoryNotItsPath) {
  Store store = open_ok();
  ASSERT_EQ(::rename(state_dir_.c_str(), (tmp_ / "opened").c_str()), 0);
  // With a usable directory back at the old path, a store that went by path would write there
  // without any error; the last two checks would catch it.
  ASSERT_EQ(::mkdir(state_dir_.c_str(), 0700), 0);
  ASSERT_TRUE(store.set_floor(DocKind::kPolicy, filled_key(1), 3));
  const std::string doc = "cached";
  ASSERT_TRUE(store.write_file(
      "policy.tvk", std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  EXPECT_TRUE(exists(tmp_ / "opened/replay.json"));
  EXPECT_EQ(read_file(tmp_ / "opened/policy.tvk"), doc);
  // The directory now at the old path holds no policy.tvk, so a successful read shows that reads
  // go through the descriptor too.
  auto back = store.read_file("policy.tvk");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), doc);
  EXPECT_FALSE(exists(state_file()));
  EXPECT_FALSE(exists(state_dir_ + "/policy.tvk"));
}

TEST_F(StoreTest, ReadOnlyOpenCreatesLocksAndChangesNothing) {
  {
    // A missing data directory is no error for a reader: it gets an empty state in format 2, and
    // even the refused persist leaves no directory behind.
    auto s = open(false);
    ASSERT_TRUE(s.has_value()) << s.error().one_line();
    EXPECT_FALSE(s->writable());
    EXPECT_EQ(s->state().format, 2);
    EXPECT_FALSE(exists(data_));
    auto p = s->persist();
    ASSERT_FALSE(p.has_value());
    EXPECT_FALSE(exists(data_));
  }
  make_state_dir();
  // A writable open would tighten this to 0700; a read-only one must leave it alone and must not
  // create the lock file.
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  ASSERT_TRUE(open(false).has_value());
  EXPECT_EQ(mode_of(data_), 0755u);
  EXPECT_FALSE(exists(state_dir_ + "/lock"));
}

TEST_F(StoreTest, MissingStateFileWithEvidenceOfEarlierRunsFailsClosed) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& data);
    bool refused;
  } cases[] = {
      {"cached policy", [](const std::string& d) { write_file(d + "/state/policy.tvk", "x"); },
       true},
      {"cached update descriptor",
       [](const std::string& d) { write_file(d + "/state/update.tvk", "x"); }, true},
      {"event log", [](const std::string& d) { write_file(d + "/events.log", ""); }, true},
      {"event log through a link",
       [](const std::string& d) {
         // The target exists, so the link counts as an event log. The dangling link further down
         // does not, so the check has to look at what the link leads to.
         write_file(d + "/elsewhere", "");
         ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/events.log").c_str()), 0);
       },
       true},
      {"archive only",
       [](const std::string& d) { write_file(d + "/events.log.00000000000000004096", ""); }, true},
      {"short archive number", [](const std::string& d) { write_file(d + "/events.log.7", ""); },
       true},
      {"nothing at all", [](const std::string&) {}, false},
      {"dangling event log link",
       [](const std::string& d) {
         ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/events.log").c_str()), 0);
       },
       false},
      {"names that are not archives",
       [](const std::string& d) {
         // None of these is evidence: a letter after the digits, no digits at all, a number too
         // large for 64 bits, a directory with a valid archive name, and the base file, which does
         // not count on its own.
         write_file(d + "/events.log.7x", "");
         write_file(d + "/events.log.", "");
         write_file(d + "/events.log.99999999999999999999999", "");
         ASSERT_EQ(::mkdir((d + "/events.log.5").c_str(), 0700), 0);
         write_file(d + "/events.base.json", "{}");
       },
       false},
  };
  for (bool writable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " (writable)" : " (read-only)"));
      TempDir tmp;
      const std::string data = tmp / "data";
      ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
      // The state directory exists but is empty. That alone is no sign of an earlier run, as the
      // "nothing at all" case shows.
      ASSERT_EQ(::mkdir((data + "/state").c_str(), 0700), 0);
      c.plant(data);
      auto s = Store::open_inner(data, writable, std::nullopt);
      if (!c.refused) {
        EXPECT_TRUE(s.has_value()) << s.error().one_line();
        continue;
      }
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().report(),
                "Error: state file " + data +
                    "/state/replay.json is missing but sealed caches or the event log exist; "
                    "refusing to start (fail-closed) - the rollback and log-truncation floors "
                    "cannot be rebuilt, investigate tampering\n");
      EXPECT_FALSE(exists(data + "/state/replay.json")) << "never quietly recreated";
    }
  }
}

TEST_F(StoreTest, CorruptStateFileRefusesStart) {
  struct Case {
    const char* name;
    std::string content;
    std::string cause;  // empty: only the shape of the message is checked
  } cases[] = {
      {"duplicate member", R"({"format":2,"format":2})", "duplicate field `format`"},
      {"trailing garbage", R"({"format":2}garbage)", ""},
      {"not JSON", "\x01\x02\x03", ""},
      {"empty file", "", ""},
      {"wrong type", R"({"log_hwm":"9"})", ""},
  };
  make_state_dir();
  for (bool writable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " (writable)" : " (read-only)"));
      // The cases share one state file, so its content is put back before each open.
      write_file(state_file(), c.content);
      // Writable opens fail here several times in a row. Each has to give up its lock on the way
      // out, or the next would report a held lock instead of a corrupt file.
      auto s = open(writable);
      ASSERT_FALSE(s.has_value());
      const std::string prefix = "state file " + state_file() + " is corrupt (";
      const std::string suffix =
          std::string("); refusing to start (fail-closed) ") + kEnDash + " investigate tampering";
      const std::string& msg = s.error().message();
      // The parser's complaint sits in parentheses inside the one message, not as a separate
      // cause. For the first case the text reads "is corrupt (duplicate field `format`); refusing
      // to start".
      EXPECT_EQ(s.error().chain().size(), 1u);
      EXPECT_TRUE(msg.starts_with(prefix)) << msg;
      EXPECT_TRUE(msg.ends_with(suffix)) << msg;
      if (!c.cause.empty()) {
        EXPECT_EQ(msg, prefix + c.cause + suffix);
      }
      EXPECT_EQ(read_file(state_file()), c.content) << "a corrupt file is never overwritten";
    }
  }
}

TEST_F(StoreTest, HostileStateFileIsRefusedWithoutHanging) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& path);
    std::string cause;  // the message under "read <path>"; empty: an OS error
  } cases[] = {
      {"symbolic link",
       [](const std::string& p) {
         // The target holds valid state, so the refusal can only come from the link.
         write_file(p + ".real", R"({"format":2})");
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       ""},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       " is not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
      {"oversized",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         // 16777217 is one byte over the 16777216-byte cap. ftruncate sets the size without
         // writing any data, so the case stays cheap.
         ASSERT_EQ(::ftruncate(fd, 16777217), 0);
         ::close(fd);
       },
       " is over the 16777216-byte state cap"},
  };
  alarm(30);  // a FIFO that blocked the open would hang here: fail loudly instead
  for (bool writable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " (writable)" : " (read-only)"));
      TempDir tmp;
      const std::string state = tmp / "state";
      ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
      const std::string path = state + "/replay.json";
      c.plant(path);
      // The temporary directory itself serves as the data directory here, so the state file is at
      // state/replay.json directly below it.
      auto s = Store::open_inner(tmp.path(), writable, std::nullopt);
      ASSERT_FALSE(s.has_value());
      ASSERT_EQ(s.error().chain().size(), 2u) << s.error().one_line();
      EXPECT_EQ(s.error().chain()[0], "read " + path);
      if (c.cause.empty()) {
        // ELOOP is what open returns when it is told not to follow links and the last part of the
        // path is one.
        EXPECT_EQ(s.error().os_errno(), ELOOP);
      } else {
        EXPECT_EQ(s.error().chain()[1], path + c.cause);
      }
    }
  }
  // Cancels the alarm; left pending, it would kill the process during some later test.
  alarm(0);
}

TEST_F(StoreTest, OneWriterAtATimeAndReadersBesideIt) {
  const std::string lock_path = state_dir_ + "/lock";
  const std::string lock_message =
      lock_path +
      " is held by another tervak-enforcer process; refusing a second writer (for a read-only "
      "view use `tervak-ctl status --data <dir>`)";
  {
    Store first = open_ok();
    // flock belongs to the open file description: a second open in this process conflicts.
    auto second = open(true);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().report(), "Error: " + lock_message + "\n");
    EXPECT_EQ(second.error().kind(), ErrorKind::kWouldBlock);
    // A reader takes no lock, so it opens while the first store is still writing.
    EXPECT_TRUE(open(false).has_value());
  }
  EXPECT_TRUE(exists(lock_path)) << "the lock ends by closing, never by deleting the file";
  // The store made here is a temporary that is gone by the end of the statement, so its lock is
  // free again before the fork below.
  EXPECT_TRUE(open(true).has_value());

  // Another process holding the lock.
  int to_parent[2], to_child[2];
  // One pipe tells the parent whether the child got the lock; the other keeps the child alive, and
  // the lock held, until the parent has tried to open.
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // No store may be open at this point: a forked child shares the open file description, and with
  // it any flock the parent holds.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // There is no O_CREAT, so this relies on the lock file left behind by the stores above.
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(to_parent[1], &ok, 1);
    // The child waits here for the parent's byte. It then leaves through _exit, so it runs neither
    // the rest of the test nor the destructors that belong to the parent.
    char c;
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has answered, so the open below surely meets a lock that is already
  // held.
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // The result is only stored for now. The child is released and reaped before it is checked, so a
  // failed assertion on it cannot leave the child waiting.
  auto held = open(true);
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), lock_message);
  EXPECT_TRUE(open(true).has_value()) << "free again once the other process exited";
}

TEST_F(StoreTest, OlderFormatMigratesAndBindsToTheSigner) {
  make_state_dir();
  write_file(state_file(), R"({"versions":{"policy":7},"format":1,"time_floor":50})");
  CountingFs fs;
  Store store = open_ok(true, fs);
  // Format 1 did not say which signer a floor came from, so the 7 moves from versions to
  // unattributed. It still counts, as floor() returns 7.
  EXPECT_EQ(store.state().unattributed, (FloorMap{{"policy", 7}}));
  EXPECT_TRUE(store.state().versions.empty());
  EXPECT_EQ(store.state().format, 2);
  EXPECT_EQ(store.floor(DocKind::kPolicy), 7u);
  EXPECT_EQ(fs.renames, 0) << "migration changes memory only";

  const auto k = filled_key(0xab);
  // Moves the 7 from unattributed to this signer and saves at once. In the file, versions again
  // shows 7 for the kind, and the emptied unattributed member is gone.
  ASSERT_TRUE(store.attribute_legacy_floor(DocKind::kPolicy, k));
  EXPECT_EQ(read_file(state_file()),
            "{\n"
            "  \"versions\": {\n"
            "    \"policy\": 7\n"
            "  },\n"
            "  \"signers\": {\n"
            "    \"policy:" +
                hex_of("ab") +
                "\": 7\n"
                "  },\n"
                "  \"format\": 2,\n"
                "  \"time_floor\": 50,\n"
                "  \"log_hwm\": 0\n"
                "}");
  EXPECT_EQ(fs.renames, 1);
  // Another key finds nothing left to take over: the call succeeds, and the floor stays with the
  // first signer.
  ASSERT_TRUE(store.attribute_legacy_floor(DocKind::kPolicy, filled_key(1)));
  EXPECT_EQ(fs.renames, 1) << "nothing left to attribute";
}

// A read-only store is a view: the floor operations move its memory as they would a writer's,
// and nothing reaches the disk.
TEST_F(StoreTest, ReadOnlyViewMovesFloorsInMemoryOnly) {
  make_state_dir();
  const std::string before = R"({"versions":{"policy":7},"format":1,"time_floor":50})";
  write_file(state_file(), before);
  CountingFs fs;
  Store store = open_ok(false, fs);
  // The 7 goes to the first key and the second key gets 9, so the floor for the kind is the larger
  // one, 9. The calls report success although nothing is saved.
  ASSERT_TRUE(store.attribute_legacy_floor(DocKind::kPolicy, filled_key(1)));
  ASSERT_TRUE(store.set_floor(DocKind::kPolicy, filled_key(2), 9));
  EXPECT_EQ(store.effective_now(60), 60);
  EXPECT_EQ(store.floor(DocKind::kPolicy), 9u);
  EXPECT_EQ(store.state().time_floor, 60);
  EXPECT_TRUE(store.state().unattributed.empty());
  EXPECT_EQ(fs.renames, 0);
  EXPECT_EQ(read_file(state_file()), before);
  EXPECT_FALSE(store.persist()) << "an explicit persist still refuses";
}

TEST_F(StoreTest, MigrationAndAttributionKeepTheLargerFloor) {
  make_state_dir();
  // Sixty-four ones are the hex text of filled_key(0x11), the key used for the policy attribution
  // below.
  const std::string k_hex(64, '1');
  write_file(state_file(), R"({"versions":{"policy":7,"package":9},)"
                           R"("unattributed":{"policy":9,"package":4},)"
                           R"("signers":{"policy:)" +
                               k_hex + R"(":12},"format":0})");
  Store store = open_ok();
  // Where both maps name a kind, the larger number wins: policy is the larger of 7 and 9, package
  // the larger of 9 and 4, so both become 9.
  EXPECT_EQ(store.state().unattributed, (FloorMap{{"package", 9}, {"policy", 9}}));
  // This signer already stands at 12, so the unattributed 9 does not lower it; the 9 is simply
  // dropped from the unattributed map.
  ASSERT_TRUE(store.attribute_legacy_floor(DocKind::kPolicy, filled_key(0x11)));
  EXPECT_EQ(store.state().signers.at("policy:" + k_hex), 12u);
  EXPECT_EQ(store.state().unattributed, (FloorMap{{"package", 9}}));
  // This key has no floor of its own yet, so it takes over the 9.
  ASSERT_TRUE(store.attribute_legacy_floor(DocKind::kPackage, filled_key(0x22)));
  EXPECT_EQ(store.state().signers.at("package:" + std::string(64, '2')), 9u);
  EXPECT_TRUE(store.state().unattributed.empty());
}

TEST_F(StoreTest, FloorsOnlyRiseAndUnchangedFloorsAreNotRewritten) {
  CountingFs fs;
  Store store = open_ok(true, fs);
  const auto k = filled_key(1), other = filled_key(2);

  // want_floor is the highest floor over all signers, and want_writes is the running total of
  // renames, so a repeated total means the step wrote nothing. The other signer's version 4 is
  // saved because it is that signer's first floor, yet the kind stays at 5. Version 0 does not
  // even add an entry.
  struct Step {
    const char* name;
    std::array<uint8_t, 32> key;
    uint64_t version;
    uint64_t want_floor;
    size_t want_signers;
    int want_writes;
  } steps[] = {
      {"first floor", k, 5, 5, 1, 1},
      {"lower version", k, 3, 5, 1, 1},
      {"same version", k, 5, 5, 1, 1},
      {"version 0 of an unknown key", other, 0, 5, 1, 1},
      {"another signer below", other, 4, 5, 2, 2},
      {"higher version", k, 6, 6, 2, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(store.set_floor(DocKind::kPolicy, s.key, s.version));
    EXPECT_EQ(store.floor(DocKind::kPolicy), s.want_floor);
    EXPECT_EQ(store.floor(DocKind::kPackage), 0u);
    EXPECT_EQ(store.state().signers.size(), s.want_signers);
    EXPECT_EQ(fs.renames, s.want_writes);
  }
  EXPECT_EQ(store.state().versions, (FloorMap{{"policy", 6}}));

  // What was persisted is what the next start sees.
  store = open_ok(false);
  // The right side of that assignment runs while the old store still holds the lock; a writable
  // open there would have been refused.
  EXPECT_EQ(store.floor(DocKind::kPolicy), 6u);
}

TEST_F(StoreTest, MalformedSignerKeysAreKeptButBindNothing) {
  make_state_dir();
  const std::string good(64, 'A');  // upper-case hex still names a key
  // The policy keys are wrong in turn: not hex, too short, too long, and without the colon. Their
  // floors, 100 down to 70, all lie above the genuine 2, so wrongly accepting even one would show
  // in floor().
  write_file(state_file(), R"({"signers":{)"
                           R"("policy:)" +
                               std::string(64, 'z') +
                               R"(":100,)"
                               R"("policy:abcd":90,)"
                               R"("policy:)" +
                               std::string(66, '0') +
                               R"(":80,)"
                               R"("policyx)" +
                               std::string(64, '0') +
                               R"(":70,)"
                               R"("package:)" +
                               good +
                               R"(":4},)"
                               R"("unattributed":{"policy":2},"format":2,"extra":"dropped"})");
  Store store = open_ok();
  EXPECT_EQ(store.floor(DocKind::kPolicy), 2u);
  EXPECT_EQ(store.floor(DocKind::kPackage), 4u);
  EXPECT_EQ(signer_of("package:" + good, DocKind::kPackage), filled_key(0xaa));
  // The same text names no signer for another kind: the part before the colon has to match the
  // kind asked for.
  EXPECT_EQ(signer_of("package:" + good, DocKind::kPolicy), std::nullopt);

  ASSERT_TRUE(store.persist());
  auto reread = open_ok(false);
  // The four malformed entries and the good one.
  EXPECT_EQ(reread.state().signers.size(), 5u) << "kept on disk";
  EXPECT_EQ(read_file(state_file()).find("extra"), std::string::npos)
      << "unknown members vanish at the next write";
  // The file had no versions member. The write works it out from the good signer's 4 and the
  // unattributed 2, leaving the malformed entries out.
  EXPECT_EQ(reread.state().versions, (FloorMap{{"package", 4}, {"policy", 2}}));
}

TEST_F(StoreTest, TimeFloorHoldsAgainstAClockSetBack) {
  platform::FixedClock clock(10000);
  CountingFs fs;
  {
    Store store = open_ok(true, fs);
    EXPECT_EQ(store.effective_now(clock.unix_now()), 10000);
    // The clock now says 6400, behind the floor of 10000, so the floor is returned instead.
    clock.set(10000 - 3600);
    EXPECT_EQ(store.effective_now(clock.unix_now()), 10000);
    EXPECT_EQ(fs.renames, 1) << "a clock behind the floor writes nothing";
  }
  // The first store is closed by now, which frees the lock, and the floor of 10000 can only come
  // from the file.
  Store store = open_ok(true, fs);  // across a restart
  EXPECT_EQ(store.effective_now(clock.unix_now()), 10000);
  clock.set(0);  // before 1970
  EXPECT_EQ(store.effective_now(clock.unix_now()), 10000);
  // One second past the floor is enough for the clock to count again, and for the new floor to be
  // saved.
  clock.set(10001);
  EXPECT_EQ(store.effective_now(clock.unix_now()), 10001);
  EXPECT_EQ(open_ok(false).state().time_floor, 10001);
}

std::ostringstream& log_capture() {
  // Static, so the stream handed to the log capture outlives the test. Its text outlives it too,
  // which is why the test empties it first.
  static std::ostringstream out;
  return out;
}

TEST_F(StoreTest, FailedPersistKeepsMemoryAndReports) {
  diag::capture_for_test(log_capture());
  log_capture().str("");
  CountingFs fs;
  Store store = open_ok(true, fs);
  // Puts a good state file with floor 100 on disk, to compare with after the failures.
  ASSERT_TRUE(store.effective_now(100) == 100);
  const std::string before = read_file(state_file());

  // effective_now has no way to return an error: it logs the failed write and still hands out the
  // raised time.
  fs.rename_errno = EIO;
  EXPECT_EQ(store.effective_now(200), 200);
  EXPECT_EQ(store.state().time_floor, 200) << "the raised floor stays in memory";
  // 150 lies above the 100 on disk but below the 200 in memory, and memory decides.
  EXPECT_EQ(store.effective_now(150), 200);
  const std::string log = log_capture().str();
  EXPECT_NE(log.find(" ERROR tervak_enforcer::store: failed to persist monotonic time floor; "
                     "clock-rollback protection is degraded until state is writable again "
                     "error=\""),
            std::string::npos)
      << log;

  fs.rename_errno.reset();
  fs.write_errno = ENOSPC;
  // Unlike effective_now, set_floor returns the error, but it too keeps the raised floor in
  // memory.
  auto r = store.set_floor(DocKind::kPackage, filled_key(3), 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().one_line().find("No space left on device"), std::string::npos);
  EXPECT_EQ(store.floor(DocKind::kPackage), 8u);
  EXPECT_EQ(read_file(state_file()), before) << "the file on disk is the last whole state";

  fs.write_errno.reset();
  // One successful persist brings the file up to date with both changes whose writes had failed.
  ASSERT_TRUE(store.persist());
  auto reread = open_ok(false);
  EXPECT_EQ(reread.state().time_floor, 200);
  EXPECT_EQ(reread.floor(DocKind::kPackage), 8u);
}

class StoreSharingTest : public StoreTest {
 protected:
  // Any group id serves: as root the store may give files to a group without members.
  static constexpr gid_t kGroup = 54321;
};

TEST_F(StoreSharingTest, ReaderGroupGetsDataAndLogFilesButNeverState) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
  make_state_dir();
  write_file(data_ + "/events.log", "", 0600);
  // This file starts out wider than 0640 and its neighbours narrower, so the open has to set the
  // mode exactly, not just add group read.
  write_file(data_ + "/events.log.00000000000000004096", "", 0644);
  write_file(data_ + "/events.base.json", "{}", 0600);
  write_file(state_dir_ + "/replay.json", R"({"format":2})", 0600);
  write_file(tmp_ / "outside", "", 0600);
  // The link has a valid archive name, so a store that followed it would hand the outside file to
  // the group.
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (data_ + "/events.log.5").c_str()), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);

  auto s = open(true, kGroup);
  ASSERT_TRUE(s.has_value()) << s.error().one_line();
  EXPECT_EQ(s->reader_group(), kGroup);
  EXPECT_EQ(mode_of(data_), 0750u);
  EXPECT_EQ(gid_of(data_), kGroup);
  // The group may enter the data directory, but the state directory inside it keeps its own group
  // and mode, which shuts readers out of the state.
  EXPECT_EQ(mode_of(state_dir_), 0700u);
  EXPECT_NE(gid_of(state_dir_), kGroup);
  EXPECT_EQ(mode_of(state_dir_ + "/replay.json"), 0600u);
  for (const char* name : {"events.log", "events.log.00000000000000004096", "events.base.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(data_ + "/" + name), 0640u);
    EXPECT_EQ(gid_of(data_ + "/" + name), kGroup);
  }
  EXPECT_EQ(mode_of(tmp_ / "outside"), 0600u) << "a link is never followed";
  EXPECT_NE(gid_of(tmp_ / "outside"), kGroup);
}

// The blocks build on each other: each starts from the data directory as the one before left it,
// so their order matters.
TEST_F(StoreSharingTest, RefusalsNameTheFileAndTheHint) {
  const std::string hint =
      "the enforcer needs CAP_CHOWN or membership of the reader group (systemd: "
      "SupplementaryGroups=<group>)";
  {
    make_state_dir();
    CountingFs fs;
    // Every group change fails, and the data directory is the one named, so it has to be changed
    // before the files in it.
    fs.fchown_errno = EPERM;
    auto s = open(true, kGroup, fs);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().chain()[0], "chgrp " + data_ + " (" + hint + ")");
    EXPECT_EQ(s.error().os_errno(), EPERM);
  }
  {
    // Only the blocks from here on need root; the one above has already run when this skips.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
    write_file(data_ + "/events.log", "", 0600);
    class FailFileChown final : public platform::ForwardingFs {
     public:
      FailFileChown() : ForwardingFs(platform::real_fs()) {}
      Result<void> fchown(int fd, uid_t u, gid_t g) override {
        // Failing only for regular files lets the directory change succeed, so the error has to
        // come from sharing events.log.
        auto st = base_.fstat(fd);
        if (st && S_ISREG(st->st_mode)) return std::unexpected(Error::os(EPERM));
        return base_.fchown(fd, u, g);
      }
    } fs;
    auto s = open(true, kGroup, fs);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().chain()[0], "share " + data_ + "/events.log (" + hint + ")");
  }
  {
    // A planted FIFO as the base file is refused at once, not waited on.
    ASSERT_EQ(::unlink((data_ + "/events.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((data_ + "/events.base.json").c_str(), 0600), 0);
    alarm(20);
    auto s = open(true, kGroup);
    alarm(0);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), data_ + "/events.base.json is not a regular file");
  }
  {
    // The FIFO is cleared away and the real directory moved behind a link, so the link is the only
    // thing left to object to.
    ASSERT_EQ(::unlink((data_ + "/events.base.json").c_str()), 0);
    ASSERT_EQ(::rename(data_.c_str(), (tmp_ / "real").c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "real").c_str(), data_.c_str()), 0);
    auto s = open(true, kGroup);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().chain()[0], "open " + data_) << "a linked data directory is not shared";
  }
}

TEST(DocKindNames, NameFloorKeysAndDebugText) {
  EXPECT_EQ(kind_name(DocKind::kPolicy), "policy");
  EXPECT_EQ(kind_name(DocKind::kPackage), "package");
  EXPECT_EQ(kind_debug_name(DocKind::kPolicy), "Policy");
  EXPECT_EQ(kind_debug_name(DocKind::kPackage), "Package");
  // 0x0f checks that each byte is written as two digits; without the leading zero the key would
  // come out shorter.
  EXPECT_EQ(signer_floor_key(DocKind::kPackage, filled_key(0x0f)), "package:" + hex_of("0f"));
}

}  // namespace
}  // namespace tervak::state
