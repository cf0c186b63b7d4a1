// The replay line format and the replay reader: each form and counter-form of a line, the line
// bounds, what a hostile replay file (link, FIFO, directory, endless line) gets, and read errors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "backend/replay_backend.h"
#include "platform/diag.h"
#include "support/temp_dir.h"

namespace tervak::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// Tests parse_replay_line on single lines and ReplayBackend on whole files. A table drives the
// parser with accepted and refused forms, and obs() builds the values expected from it. The
// ReplayFile fixture writes files, runs the backend over them, and collects the pids it yields and
// the warnings it logs. A bad line costs a warning and the run goes on, while a file that can't be
// opened or read ends the run with an error.
ObservedExec obs(uint32_t pid, std::string path, uint32_t ppid = 0, int64_t ts = 0,
                 int64_t created = 0) {
  return ObservedExec{
      .pid = pid, .image_path = std::move(path), .ppid = ppid, .ts = ts, .created = created};
}

// Numbers are tried on both sides of their bounds: pid 4294967295 passes and 4294967296 fails;
// 9223372036854775807 passes as a time and one more fails. The array form is positional, in the
// order pid, path, ppid, ts, created, so [1, "/x", 2, -3, ...] gives ppid 2 and ts -3. Two and
// five elements are accepted, one and six refused.
TEST(ReplayLine, FormsAndCounterForms) {
  struct Case {
    std::string line;
    std::optional<ObservedExec> want;  // nullopt with ok: an ignored line
    // Where this is false, want is not compared.
    bool ok;
  } cases[] = {
      {R"({"pid": 4242, "image_path": "/usr/bin/true"})", obs(4242, "/usr/bin/true"), true},
      {R"({"pid": 7, "ppid": 1, "ts": 1760000000, "image_path": "/Applications/Tool.app/Contents/MacOS/Tool"})",
       obs(7, "/Applications/Tool.app/Contents/MacOS/Tool", 1, 1760000000), true},
      {R"([4242, "/bin/ls"])", obs(4242, "/bin/ls"), true},
      {R"([1, "/x", 2, -3, 9223372036854775807])", obs(1, "/x", 2, -3, 9223372036854775807), true},
      {R"({"pid": 1, "image_path": "/bin/ls", "extra": true})", obs(1, "/bin/ls"), true},
      {R"({"pid": 1, "image_path": "/bin/ls", "extra": {"a": [null, 1.5]}})", obs(1, "/bin/ls"),
       true},
      {"  \t{\"pid\": 4294967295, \"image_path\": \"\\u00e9\"}\r ", obs(4294967295, "\xC3\xA9"),
       true},
      {"\xC2\xA0[5, \"/y\"]\xE3\x80\x80", obs(5, "/y"), true},  // Unicode spaces
      {"   ", std::nullopt, true},
      {"", std::nullopt, true},
      {R"({"image_path": "/bin/ls"})", std::nullopt, false},  // pid missing
      {R"({"pid": 1})", std::nullopt, false},
      {R"({"pid": -1, "image_path": "/bin/ls"})", std::nullopt, false},
      {R"({"pid": 4294967296, "image_path": "/bin/ls"})", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls", "ppid": 4294967296})", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls", "ts": 9223372036854775808})", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls", "created": -9223372036854775809})", std::nullopt,
       false},
      {R"({"pid": 1.0, "image_path": "/bin/ls"})", std::nullopt, false},
      {R"({"pid": "1", "image_path": "/bin/ls"})", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls"} x)", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls"}{})", std::nullopt, false},
      {R"({"pid": 1, "pid": 2, "image_path": "/bin/ls"})", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls", "ppid": null})", std::nullopt, false},
      {R"({"pid": 1, "image_path": null})", std::nullopt, false},
      {R"({"pid": 1, "image_path": 5})", std::nullopt, false},
      {R"([1])", std::nullopt, false},
      {R"([])", std::nullopt, false},
      {R"([1, "/x", 0, 0, 0, 0])", std::nullopt, false},
      {R"([1, "/x", null])", std::nullopt, false},
      {R"("/bin/ls")", std::nullopt, false},
      {R"(42)", std::nullopt, false},
      {R"({"pid": 1, "image_path": "/bin/ls")", std::nullopt, false},
      {R"({"pid": 1, "image_path": "a\qb"})", std::nullopt, false},
      {"{\"pid\": 1, \"image_path\": \"/x\", \"deep\": " + std::string(10000, '[') +
           std::string(10000, ']') + "}",
       std::nullopt, false},
      {std::string(10000, '['), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Two of the lines hold brackets by the ten thousand, so the trace shows only the first 120
    // bytes.
    SCOPED_TRACE(c.line.substr(0, 120));
    auto got = parse_replay_line(c.line);
    // Two layers are in play: the outer result says whether the line was well formed, the inner
    // optional whether it held an observation. A blank line succeeds with an empty optional.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().one_line());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

class ReplayFile : public ::testing::Test {
 protected:
  // Capturing from the warn level up keeps informational lines out, since tests compare the exact
  // number of warnings.
  void SetUp() override { diag::capture_for_test(captured_, "warn"); }

  // Runs the backend over `path`, collecting the pids it yields.
  Result<void> replay(const std::string& path, platform::Fs& fs = platform::real_fs(),
                      size_t stop_after = 0) {
    // Each call starts a new backend, but pids_ is not cleared, so a second replay in one test
    // adds to the first one's pids.
    ReplayBackend backend(path, fs);
    return backend.observe([&](const ObservedExec& o) {
      pids_.push_back(o.pid);
      // Zero means no limit. Otherwise the observation that brings pids_ to stop_after is still
      // collected before the stop.
      return stop_after && pids_.size() == stop_after ? Flow::kStop : Flow::kContinue;
    });
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    std::istringstream in(captured_.str());
    // Cuts whatever precedes the level, so that expected lines can start at WARN. Every captured
    // line must contain that word: without it find gives npos and substr throws.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("WARN")));
    return out;
  }

  TempDir tmp_;
  // Built from tmp_, which therefore has to be declared above it.
  std::string path_ = tmp_ / "replay.jsonl";
  std::ostringstream captured_;
  std::vector<uint32_t> pids_;
};

TEST_F(ReplayFile, LinesAreNumberedAndBadOnesSkipped) {
  // The fixed characters around the run of letters number 8, six before and two after, so the line
  // is exactly 65535 bytes, the longest one accepted. The next string is one byte longer and is
  // refused.
  const std::string fits = "[1, \"/" + std::string(65535 - 8, 'a') + "\"]";
  ASSERT_EQ(fits.size(), 65535u);
  const std::string too_long = "[9, \"/" + std::string(65536 - 8, 'a') + "\"]";
  write_file(path_, "[1, \"/a\"]\n   \n\xff\xfe\n{\"pid\": -1, \"image_path\": \"/x\"}\n" + fits +
                        "\n" + too_long + "\n[2, \"/b\"]\n[3, \"/c\"]");
  ASSERT_TRUE(replay(path_).has_value());
  EXPECT_THAT(pids_, ElementsAre(1, 1, 2, 3));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "WARN tervak_enforcer::backend: skipping non-UTF-8 replay line line=3");
  EXPECT_THAT(w[1], HasSubstr("skipping malformed replay line line=4 error=\""));
  EXPECT_EQ(w[2], "WARN tervak_enforcer::backend: skipping oversized replay line line=6");
}

TEST_F(ReplayFile, EmptyFileAndStop) {
  write_file(path_, "");
  ASSERT_TRUE(replay(path_).has_value());
  EXPECT_TRUE(pids_.empty());
  write_file(path_, "[1, \"/a\"]\n[2, \"/b\"]\n[3, \"/c\"]\n");
  // Stopping early is a success, and the third line is not delivered.
  ASSERT_TRUE(replay(path_, platform::real_fs(), 2).has_value());
  EXPECT_THAT(pids_, ElementsAre(1, 2));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ReplayFile, HostileFilesAreRefused) {
  EXPECT_EQ(replay(tmp_ / "absent").error().message(),
            "replay file " + tmp_ / "absent" + " not found");

  // Opening a FIFO for reading normally waits for a writer, and there is none here. A plain
  // blocking open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(replay(tmp_ / "fifo").error().message(), tmp_ / "fifo" + " is not a regular file");

  EXPECT_EQ(replay(tmp_.path()).error().message(), tmp_.path() + " is not a regular file");

  // The link points to a valid replay file, so the refusal can only be due to the link itself; the
  // empty pids_ shows that it was not followed.
  write_file(path_, "[1, \"/a\"]\n");
  ASSERT_EQ(::symlink(path_.c_str(), (tmp_ / "link").c_str()), 0);
  auto link = replay(tmp_ / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "open " + tmp_ / "link");
  EXPECT_TRUE(pids_.empty());
}

TEST_F(ReplayFile, EndlessLineIsOneWarningInBoundedMemory) {
  // A sparse 1 GiB run of NUL bytes with no line feed, then one good line.
  {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way leaves a hole that reads as zeros, so the gigabyte is not actually
    // written.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    // ftruncate does not move the file offset. Without the seek the tail would land at the start
    // of the file and split the long line.
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), off_t{1} << 30);
    const std::string tail = "\n[7, \"/z\"]\n";
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  ASSERT_TRUE(replay(path_).has_value());
  EXPECT_THAT(pids_, ElementsAre(7));
  // One warning for the whole run, not one for each buffer read, and the reader finds its place
  // again at the next line feed.
  EXPECT_THAT(warnings(),
              ElementsAre("WARN tervak_enforcer::backend: skipping oversized replay line line=1"));
}

// The first read is interrupted, the second delivers a buffer, the third fails.
class FailingSecondRead final : public platform::ForwardingFs {
 public:
  FailingSecondRead() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    // Counts calls, not successes: the interrupted call is 0, the real read 1 and the failure 2.
    switch (reads_++) {
      case 0:
        return fail(Error::os(EINTR));  // retried
      case 2:
        return fail(Error::os(EIO));
      default:
        return ForwardingFs::read(fd, buf);
    }
  }

 private:
  int reads_ = 0;
};

TEST_F(ReplayFile, ReadErrorNamesTheLineBeingRead) {
  std::string text;
  // Each line is 44 bytes and the text 44,000 in all. It must be longer than one buffer, or the
  // lines would be used up before the failing read.
  for (int i = 0; i < 1000; ++i) text += "[1, \"/some/longer/path/to/fill/the/buffer\"]\n";
  write_file(path_, text);
  FailingSecondRead fs;
  auto r = replay(path_, fs);
  ASSERT_FALSE(r.has_value());
  const size_t per_line = text.size() / 1000;
  const size_t line_being_read = kReplayBufferBytes / per_line + 1;
  EXPECT_EQ(r.error().message(), "read replay record " + std::to_string(line_being_read));
  // The last entry of the chain is the root cause, here the system error beneath the message that
  // names the record.
  EXPECT_EQ(r.error().chain().back(), Error::os(EIO).message());
  // Complete lines from the first buffer are yielded before the failure is reported.
  EXPECT_EQ(pids_.size(), line_being_read - 1);
}

}  // namespace
}  // namespace tervak::backend
