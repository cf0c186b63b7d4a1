/*
 * Exercises the two reads that find where a log stands on disk: listing the sealed archives beside
 * an active file, and finding the last complete record in one file. Inputs are written by hand
 * into a temporary directory, so the log writer plays no part. record_line builds well-formed
 * lines, and the tests then cut, pad or spoil the end of the file and check the record found, the
 * text on standard error and the bytes left on disk. Those bytes matter because the reader, when
 * asked to repair, truncates a torn tail in place.
 */
#include "eventlog/segments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "log_support.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::read_file;
using tervak::testing::TempDir;
using tervak::testing::write_file;

const std::string kTornNote = std::string(kTornTailNote) + "\n";

// A valid record line (with its line feed) of exactly `size` bytes when size is given.
std::string record_line(uint64_t seq, size_t size = 0) {
  std::string event = testing::sample_event(seq);
  std::string line = format_line(seq, kZeroHash, chain(kZeroHash, seq, event), event);
  if (size > line.size()) {
    // Sequence and hashes keep their width, so the event must grow by exactly what the line lacks:
    // a 300-byte line with a 120-byte event, asked for 1000, gets an event of 820. The hash is
    // then recomputed over the new text. A size no larger than the natural line changes nothing.
    event = testing::sample_event(seq, event.size() + size - line.size());
    line = format_line(seq, kZeroHash, chain(kZeroHash, seq, event), event);
  }
  return line;
}

TEST(Archives, ListsOnlyRegularFilesNamedWithA64BitNumber) {
  TempDir dir;
  for (const char* name :
       {"events.log", "events.log.7", "events.log.10", "events.log.00000000000000000009",
        "events.log.18446744073709551615", "events.log.7x", "events.log.",
        "events.log.18446744073709551616", "other.log.3", "events.base.json", "events.log.-2"}) {
    write_file(dir / name, "");
  }
  ASSERT_EQ(::mkdir((dir / "events.log.5").c_str(), 0700), 0);
  // Symbolic links are left out whether or not their target exists.
  ASSERT_EQ(::symlink("events.log.7", (dir / "events.log.6").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "events.log.8").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "events.log.4").c_str(), 0600), 0);

  auto list = archives(dir / "events.log");
  ASSERT_TRUE(list) << list.error().one_line();
  // Order follows the number and not the text, in which the zero-padded 9 would come first and 10
  // would precede 7. The name ending in 2^64 is one past the largest value and is dropped, not
  // wrapped to 0.
  const std::vector<Archive> want = {
      {7, dir / "events.log.7"},
      {9, dir / "events.log.00000000000000000009"},
      {10, dir / "events.log.10"},
      {UINT64_MAX, dir / "events.log.18446744073709551615"},
  };
  EXPECT_EQ(*list, want);
}

TEST(Archives, MissingDirectoryIsEmptyOtherFailuresAreNamed) {
  TempDir dir;
  auto none = archives(dir / "absent/events.log");
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_TRUE(none->empty());

  // A regular file where the directory should be is a failure other than absence, so it must give
  // an error and not an empty list.
  write_file(dir / "file", "");
  auto bad = archives(dir / "file/events.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read dir " + dir / "file");

  auto unnamed = archives(dir / "..");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "active log path has no UTF-8 file name");
}

TEST(ReadLastRecord, TornAndBlankTails) {
  const std::string l0 = record_line(0), l1 = record_line(1), l2 = record_line(2);
  struct Case {
    const char* name;
    std::string content;
    std::optional<uint64_t> want_seq;  // the last record found
    std::optional<size_t> repaired;    // the file's length after repair, when it is torn
  } cases[] = {
      {"complete", l0 + l1 + l2, 2, std::nullopt},
      {"last line cut after one byte", l0 + l1 + l2.substr(0, 1), 1, (l0 + l1).size()},
      {"last line cut in the middle", l0 + l1 + l2.substr(0, l2.size() / 2), 1, (l0 + l1).size()},
      {"last line missing only its line feed", l0 + l1 + l2.substr(0, l2.size() - 1), 1,
       (l0 + l1).size()},
      {"only a partial line", l0.substr(0, 40), std::nullopt, 0},
      {"blank lines at the end", l0 + l1 + "\n\n\n", 1, std::nullopt},
      {"blank lines then a torn line", l0 + "\n\n" + l1.substr(0, 9), 0, (l0 + "\n\n").size()},
      {"only blank lines", "\n\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool repair : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (repair ? " (repair)" : " (no repair)"));
      TempDir dir;
      const std::string path = dir / "events.log";
      write_file(path, c.content);
      ::testing::internal::CaptureStderr();
      auto r = read_last_record(path, repair);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_EQ(r->has_value(), c.want_seq.has_value());
      if (*r && c.want_seq) {
        EXPECT_EQ((*r)->seq, *c.want_seq);
      }
      // An engaged `repaired` of 0 still counts as true, so the file holding just a partial line
      // is cut to nothing. Without repair the same record is found, but the file stays as it was
      // and no note is printed.
      const bool cut = repair && c.repaired;
      EXPECT_EQ(read_file(path), cut ? c.content.substr(0, *c.repaired) : c.content);
      EXPECT_EQ(err, cut ? kTornNote : "");
    }
  }
}

TEST(ReadLastRecord, MissingFileHasNoRecord) {
  TempDir dir;
  auto r = read_last_record(dir / "events.log", true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Asking for repair must not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));
}

TEST(ReadLastRecord, ReadsOnlyTheTailWindow) {
  TempDir dir;
  const std::string path = dir / "events.log";
  // The last line is one byte under the cap, so the window starts on the previous line feed.
  const std::string big = record_line(1, kReadCap - 1);
  // Stops here if the padding is off by a byte, since the exact edge of the window is what is
  // tested.
  ASSERT_EQ(big.size(), kReadCap - 1);
  write_file(path, record_line(0) + big);
  auto r = read_last_record(path, false);
  ASSERT_TRUE(r && *r) << (r ? "no record" : r.error().one_line());
  EXPECT_EQ((*r)->seq, 1u);

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"no line feed in a file over the cap", std::string(kReadCap + 10, 'x')},
      {"complete last line longer than the window", record_line(0) + record_line(1, kReadCap + 5)},
      {"torn line longer than the window", record_line(0) + std::string(kReadCap + 5, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    // Repair is on, yet the file must keep its length: the window does not reach the start of the
    // last line, so nothing shows where a cut would be right.
    auto bad = read_last_record(path, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "event log tail record exceeds 262144 bytes or is corrupt");
    EXPECT_EQ(read_file(path).size(), c.content.size());
  }
}

TEST(ReadLastRecord, ReportsCorruptTailsAndOpenFailures) {
  TempDir dir;
  const std::string path = dir / "events.log";
  // Each tail ends in a line feed, so it is a finished line and not a torn one, and must be
  // reported. Two spaces are not a blank line to this reader, unlike the bare line feeds above.
  const std::string tails[] = {"garbage\n", "  \n",
                               R"({"seq":1,"prev":"","hash":"","event":{},"x":0})"
                               "\n"};
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    write_file(path, record_line(0) + tail);
    auto r = read_last_record(path, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "event log tail is corrupt (possible tampering)");
    EXPECT_GE(r.error().chain().size(), 2u);
  }

  write_file(dir / "file", "");
  auto r = read_last_record(dir / "file/events.log", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir / "file/events.log");
}

TEST(ReadLastRecord, RepairFailureIsAnError) {
  TempDir dir;
  const std::string path = dir / "events.log";
  const std::string content = record_line(0) + "{\"seq\":1";
  write_file(path, content);
  testing::FaultFs fs;
  fs.fail_ftruncate = true;
  ::testing::internal::CaptureStderr();
  auto r = read_last_record(path, true, fs);
  // Record 0 is readable, but the failed cut makes the whole read an error: an append after a tail
  // still in place would join two records on one line. The note is held back because nothing was
  // repaired.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(path), content);
}

}  // namespace
}  // namespace tervak::eventlog
