// Chain verification against a real log made by the writer: two archives after a pruned base,
// then one test per kind of damage, each checking the exact reason reported.
#include "eventlog/verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "eventlog/event_log.h"
#include "eventlog/segments.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace tervak::eventlog {
namespace {

using tervak::testing::read_file;
using tervak::testing::TempDir;
using tervak::testing::write_file;

constexpr int64_t kVerifyNow = 1'000'000'000;

// Two days back is past the one-day retention used below, so a segment holding just such records
// is pruned at the rotation that seals it.
constexpr int64_t kOld = kVerifyNow - 2 * 86400;  // as many digits as kVerifyNow

// The run of 'p' gives the tests a place to alter an event without touching its JSON structure.
std::string stamped_record(uint64_t n, int64_t ts) {
  return fmt::format(R"({{"ts":{},"n":{},"pad":"{}"}})", ts, n, std::string(40, 'p'));
}

// Three stamped records fit a segment, four never do; a checkpoint record is longer than one.
const uint64_t kMaxSegment =
    format_line(10, kZeroHash, kZeroHash, stamped_record(10, kVerifyNow)).size() * 3 + 3;

// The line-by-line text of a file, each with its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    // Unterminated text runs to the end of the file. For "a\nbc" the first piece is "a\n", then lf
    // becomes 3, the piece is "bc" and `at` reaches 4, which ends the loop.
    if (lf == std::string::npos) lf = text.size() - 1;
    out.push_back(text.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  return out;
}

// Undoes lines_of: the pieces still carry their line feeds, so nothing is put between them and an
// unedited file comes back byte for byte.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// base {seq 3} (records 0-2 pruned by age), archive 5 = [3, checkpoint 4], archive 8 = [5, 6, 7],
// events.log = [8, 9, 10]. Every segment holds three lines at most.
class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set(kVerifyNow);
    auto log = open_log(dir_.path(), {.max_log_bytes = kMaxSegment, .retain_days = 1}, 0,
                        platform::real_fs(), clock_);
    ASSERT_TRUE(log) << log.error().one_line();
    // Events 0-2 fill the first segment. Appending event 3 seals it as archive 3, prunes it and
    // adds the checkpoint as seq 4. Event 4 no longer fits beside that longer record, so it
    // rotates to archive 5 and takes seq 5. Events 4-6 become seqs 5-7, and events 7-9 become seqs
    // 8-10 in the active file. An archive's number is therefore the seq that follows its last
    // record.
    for (uint64_t n = 0; n < 10; ++n) {
      const int64_t ts = n < 3 ? kOld : kVerifyNow;
      auto r = log->append(stamped_record(n, ts));
      ASSERT_TRUE(r) << r.error().one_line();
    }
    // Ten events and one checkpoint record. The checks below pin the layout, because the tests
    // address records by file and line index.
    ASSERT_EQ(log->seq(), 11u);
    ASSERT_FALSE(std::filesystem::exists(path("events.log.00000000000000000003")));
    ASSERT_EQ(lines_of(read_file(archive5_)).size(), 2u);
    ASSERT_EQ(lines_of(read_file(archive8_)).size(), 3u);
    ASSERT_EQ(lines_of(read_file(active_)).size(), 3u);
  }

  std::string path(const std::string& name) const { return dir_ / name; }

  // Rewrites line `i` (0-based) of `file` through `edit`.
  void edit_line(const std::string& file, size_t i, const std::function<void(std::string&)>& edit) {
    auto lines = lines_of(read_file(file));
    ASSERT_LT(i, lines.size());
    edit(lines[i]);
    write_file(file, joined(lines));
  }

  // Success is turned into text as well, so one string comparison covers both outcomes and an
  // unexpected pass shows the count it reached.
  std::string verify_error() {
    auto r = verify_chain(active_);
    if (r) return "verified " + std::to_string(r->next_seq);
    return r.error().one_line();
  }

  platform::FixedClock clock_;
  // Must stay declared above the paths: members are initialised in declaration order, and path()
  // reads dir_.
  TempDir dir_;
  std::string active_ = path("events.log");
  std::string archive5_ = path("events.log.00000000000000000005");
  std::string archive8_ = path("events.log.00000000000000000008");
  std::string base_ = path("events.base.json");
};

TEST_F(ChainFixture, IntactLogVerifiesFromItsBase) {
  auto r = verify_chain(active_);
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(r->base);
  EXPECT_EQ(r->base->seq, 3u);
  EXPECT_EQ(r->base->pruned_at, kVerifyNow);
  // Seqs 3 to 10 are retained, 11 - 3 = 8, and the checkpoint record counts as one of them.
  EXPECT_EQ(r->records, 8u);
  EXPECT_EQ(r->next_seq, 11u);
  EXPECT_EQ(read_file(base_), checkpoint_json(*r->base));

  // Given the base's seq, the list starts at the first archive numbered above it and ends with the
  // active file, the one entry flagged true.
  auto segments = list_segments(active_, 3);
  ASSERT_TRUE(segments);
  EXPECT_EQ(*segments,
            (std::vector<SegmentInfo>{{archive5_, false}, {archive8_, false}, {active_, true}}));
}

TEST_F(ChainFixture, AlteredEventByteIsAHashMismatch) {
  // Index 1 of archive 8 is seq 6. Its stored hash and both links stay intact, so recomputing the
  // hash over the event is what exposes the change.
  edit_line(archive8_, 1, [](std::string& l) { l[l.find("ppp") + 1] = 'q'; });
  EXPECT_EQ(verify_error(), "hash mismatch at seq 6 in " + archive8_ + " (record altered)");
}

TEST_F(ChainFixture, ChangedPrevIsABrokenLink) {
  edit_line(archive8_, 1, [](std::string& l) {
    // Skips the 8 characters of the key and its opening quote to reach the first hex digit.
    // Swapping it for another valid digit keeps the line well formed, so the link comparison must
    // catch it and not the parser.
    const size_t at = l.find(R"("prev":")") + 8;
    l[at] = l[at] == '0' ? '1' : '0';
  });
  EXPECT_EQ(verify_error(), "broken prev-link at seq 6 in " + archive8_);
}

TEST_F(ChainFixture, DeletedLineIsASequenceGap) {
  auto lines = lines_of(read_file(archive8_));
  lines.erase(lines.begin() + 1);
  write_file(archive8_, joined(lines));
  EXPECT_EQ(verify_error(), "sequence gap in " + archive8_ + " at line 2: expected 6, got 7");
}

TEST_F(ChainFixture, DeletedMiddleArchiveIsMissingRecords) {
  // The base says the chain goes on at seq 3, but the next file on disk begins with seq 5. A gap
  // at the start of a segment has its own message, which speaks of removed records and not of a
  // line.
  ASSERT_EQ(::unlink(archive5_.c_str()), 0);
  EXPECT_EQ(verify_error(), "sequence gap in " + archive8_ +
                                ": expected seq 3, segment starts at 5 (records removed without a "
                                "checkpoint)");
}

TEST_F(ChainFixture, TornArchiveIsUnterminated) {
  std::string text = read_file(archive8_);
  // Twenty bytes cut into the third record. An archive is sealed, so a partial line there cannot
  // be an append still in progress, as it could be in the active file.
  text.resize(text.size() - 20);
  write_file(archive8_, text);
  EXPECT_EQ(verify_error(), archive8_ + " record 3 is unterminated (corrupt)");
}

TEST_F(ChainFixture, TornActiveTailIsNotDamage) {
  std::string text = read_file(active_);
  text.resize(text.size() - 20);
  write_file(active_, text);
  // Seq 10 is the partial record and is not counted, so the next expected seq is 10.
  EXPECT_EQ(verify_error(), "verified 10");

  // Segment by segment, the active one reports the partial record it ended in.
  auto base = load_base(active_);
  ASSERT_TRUE(base && *base);
  auto pos = chain_start(*base);
  ASSERT_TRUE(pos);
  // Each segment starts from the position the one before it ended at, so they must be walked
  // oldest first, beginning where the base says the pruned part stopped.
  for (const auto& archive : {archive5_, archive8_}) {
    auto seg = verify_segment(archive, *pos, false, *base);
    ASSERT_TRUE(seg) << seg.error().one_line();
    EXPECT_FALSE(seg->torn);
    *pos = seg->position;
  }
  auto seg = verify_segment(active_, *pos, true, *base);
  ASSERT_TRUE(seg) << seg.error().one_line();
  EXPECT_TRUE(seg->torn);
  // Seqs 8 and 9 are complete. The position stays at 10, the seq of the torn record.
  EXPECT_EQ(seg->records, 2u);
  EXPECT_EQ(seg->position.seq, 10u);
}

TEST_F(ChainFixture, ForgedBaseIsNotAttested) {
  auto base = load_base(active_);
  ASSERT_TRUE(base && *base);
  Checkpoint forged = **base;
  // Seq and head still fit the chain, so the links alone would pass. The base must equal the
  // checkpoint record in the chain in full, including the time of pruning.
  forged.pruned_at += 1;
  write_file(base_, checkpoint_json(forged));
  EXPECT_EQ(verify_error(),
            "checkpoint at seq 3 is not attested by a checkpoint record in the chain (forged "
            "base)");
}

TEST_F(ChainFixture, BaseWithNothingAfterItIsTruncated) {
  // With the record that attests it gone too, a base on its own is an error, unlike a directory
  // that holds no log at all.
  for (const auto& f : {archive5_, archive8_, active_}) ASSERT_EQ(::unlink(f.c_str()), 0);
  EXPECT_EQ(verify_error(), "checkpoint at seq 3 but no record is retained after it (truncated)");
}

TEST_F(ChainFixture, BaseMustBeASmallRegularFile) {
  const std::string tampered = base_ + " is not a checkpoint file (tampered)";
  const std::string saved = read_file(base_);
  // The link's target holds the very bytes that verified before, so the kind of file is the sole
  // cause of the refusal.
  write_file(path("elsewhere.json"), saved);
  ASSERT_EQ(::unlink(base_.c_str()), 0);
  ASSERT_EQ(::symlink(path("elsewhere.json").c_str(), base_.c_str()), 0);
  EXPECT_EQ(verify_error(), tampered);

  ASSERT_EQ(::unlink(base_.c_str()), 0);
  // Pads with spaces to 4097 bytes, one over the cap, while the JSON itself stays valid.
  write_file(base_, saved + std::string(4097 - saved.size(), ' '));
  EXPECT_EQ(verify_error(), tampered);
  // At the cap exactly, trailing white space is still a checkpoint.
  write_file(base_, saved + std::string(4096 - saved.size(), ' '));
  EXPECT_EQ(verify_error(), "verified 11");

  // A well-formed file can still be refused for its values: "00" decodes to one byte where the
  // head needs 32.
  write_file(base_, R"({"seq":3,"head":"00","pruned_at":1})");
  EXPECT_EQ(verify_error(), "checkpoint head: expected 32 bytes");
  write_file(base_, R"({"seq":3,"pruned_at":1})");
  EXPECT_EQ(verify_error(), base_ + " is corrupt (tampered): missing member `head`");
}

TEST_F(ChainFixture, UpperCaseHexVerifies) {
  for (const auto& file : {archive5_, archive8_, active_}) {
    auto lines = lines_of(read_file(file));
    for (auto& l : lines) {
      for (const char* key : {R"("prev":")", R"("hash":")"}) {
        // Both keys are 8 characters long with the opening quote, and 64 hex digits follow.
        // Hashing and linking work on the decoded bytes, so letter case in these two members does
        // not matter. The event must be left alone, because its text is hashed as written.
        const size_t at = l.find(key) + 8;
        for (size_t i = at; i < at + 64; ++i) l[i] = static_cast<char>(std::toupper(l[i]));
      }
    }
    write_file(file, joined(lines));
  }
  EXPECT_EQ(verify_error(), "verified 11");
}

TEST_F(ChainFixture, BlankLinesAreSkippedButCounted) {
  auto lines = lines_of(read_file(archive8_));
  lines.insert(lines.begin(), " \t\n");
  // The file now reads blank, seq 5, blank, seq 6, seq 7. Blank lines add no record but still move
  // the line numbers used in messages.
  lines.insert(lines.begin() + 2, "\xc2\xa0\n");  // U+00A0 is white space too
  write_file(archive8_, joined(lines));
  EXPECT_EQ(verify_error(), "verified 11");

  lines.erase(lines.begin() + 3);  // seq 6, now on line 4
  write_file(archive8_, joined(lines));
  EXPECT_EQ(verify_error(), "sequence gap in " + archive8_ + " at line 4: expected 6, got 7");
}

TEST_F(ChainFixture, LineOverTheCapFailsEvenWhenTerminated) {
  // Three good records come first, so the long line is record 4. With its line feed it has 262145
  // bytes.
  write_file(active_, read_file(active_) + std::string(262144, 'x') + "\n");
  EXPECT_EQ(verify_error(), active_ + " record 4 exceeds the 262144-byte cap");
}

TEST_F(ChainFixture, MalformedLinesNameFileAndLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;  // after "<active> "
  };
  // Cutting after the 8 characters of `"event":` keeps seq, prev and hash as written, so the array
  // put in place of the object is the first fault met.
  const std::string seq8 = lines_of(read_file(active_))[0];
  const std::string nest(200, '[');
  // Offsets count bytes from 0 at the start of the line. In the nesting case the first bracket is
  // at 37, and the 128th, at 37 + 127 = 164, is the one refused. The limit keeps a hostile line
  // from driving the parser arbitrarily deep. Faults in the raw bytes are worded "record N",
  // faults in the JSON "line N".
  const Case cases[] = {
      {"invalid UTF-8", "{\"seq\":8,\"x\":\"\xff\"}\n",
       "record 1: not UTF-8: invalid UTF-8 sequence from index 14"},
      {"deep nesting", R"({"seq":8,"prev":"","hash":"","event":)" + nest + "\n",
       "line 1: member `event`: nesting too deep at offset 164"},
      {"seq past 64 bits",
       R"({"seq":18446744073709551616})"
       "\n",
       "line 1: member `seq`: expected an unsigned 64-bit integer at offset 7"},
      {"event not an object", seq8.substr(0, seq8.find(R"("event":)") + 8) + "[1]}\n",
       "line 1: malformed event"},
      {"unknown member",
       R"({"seq":8,"extra":1})"
       "\n",
       "line 1: unknown member `extra`"},
  };
  const std::string saved = read_file(active_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line goes first, so it must be reported before any of the good records behind it are
    // reached.
    write_file(active_, c.line + saved);
    EXPECT_EQ(verify_error(), active_ + " " + c.message);
  }
}

TEST(VerifyChain, EmptyDirectoryVerifiesAsNothing) {
  TempDir dir;
  auto r = verify_chain(dir / "events.log");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_FALSE(r->base);
  EXPECT_EQ(r->records, 0u);
  EXPECT_EQ(r->next_seq, 0u);
}

// Files that someone planted in place of a segment: never a hang, never a read without bound.
TEST(VerifyChain, PlantedFilesFailClearlyOrAreLeftOut) {
  TempDir dir;
  const std::string active = dir / "events.log";
  {
    // One byte is less than any record, so each append after the first rotates: archives 1, 2 and
    // 3 hold seqs 0, 1 and 2, and the active file holds seq 3.
    auto log = open_log(dir.path(), {.max_log_bytes = 1}, 0);
    ASSERT_TRUE(log);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(log->append(stamped_record(i, 1)));
  }
  const auto sealed = archives(active);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 3u);
  const std::string first = (*sealed)[0].path, second = (*sealed)[1].path;

  // An archive that is a FIFO is not an archive: the next one shows the records missing.
  std::filesystem::rename(first, dir / "saved");
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  auto r = verify_chain(active);
  ASSERT_FALSE(r);
  // With archive 1 left out of the listing, seq 0 is still expected but the next archive starts at
  // 1, which is also the number of the one replaced.
  const MissingRecords missing{second, 0, (*sealed)[0].number};
  EXPECT_EQ(r.error().message(), missing.message());
  // Read directly, the FIFO is refused at once instead of blocking.
  auto seg = verify_segment(first, {}, false, std::nullopt);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().one_line(), "read " + first + ": not a regular file");
  ASSERT_EQ(::unlink(first.c_str()), 0);
  // The real archive goes back because the checks below walk the whole chain again.
  std::filesystem::rename(dir / "saved", first);

  // A symbolic link is not followed.
  ASSERT_EQ(::symlink(second.c_str(), (dir / "link").c_str()), 0);
  seg = verify_segment(dir / "link", {}, false, std::nullopt);
  ASSERT_FALSE(seg);
  EXPECT_TRUE(seg.error().one_line().starts_with("read " + dir / "link" + ": "))
      << seg.error().one_line();

  // An active file that is a directory is left out; the archives still verify.
  const std::string saved_active = read_file(active);
  ASSERT_EQ(::unlink(active.c_str()), 0);
  ASSERT_EQ(::mkdir(active.c_str(), 0700), 0);
  r = verify_chain(active);
  ASSERT_TRUE(r) << r.error().one_line();
  // Seqs 0 to 2 come from the archives. The record that was in the active file shows up as a lower
  // count and not as an error, which is why callers compare next_seq with a count of their own.
  EXPECT_EQ(r->next_seq, 3u);
  ASSERT_EQ(::rmdir(active.c_str()), 0);

  // A huge file without a line feed costs one bounded read.
  write_file(active, "");
  // Extending the empty file to 1 GiB leaves a hole that reads as zero bytes, so the size costs
  // little disk space and no line feed is ever found.
  ASSERT_EQ(::truncate(active.c_str(), off_t{1} << 30), 0);
  r = verify_chain(active);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), active + " record 1 exceeds the 262144-byte cap");
}

// Overwrites one byte in place (rewriting whole files would cost a flush each on some file
// systems).
void put_byte(const std::string& path, size_t offset, char byte) {
  // Opened without O_TRUNC, so the other bytes and the length stay as they are.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// Every byte of a small log matters: flipping any one of them makes verification fail (or, with
// the high-water count, shows records lost), except inside the active segment's torn tail, which
// is a partial append and is ignored as such.
TEST(VerifyChain, EveryFlippedByteIsFound) {
  TempDir dir;
  const std::string active = dir / "events.log";
  platform::FixedClock clock(kVerifyNow);
  {
    auto log = open_log(dir.path(), {.max_log_bytes = kMaxSegment, .retain_days = 1}, 0,
                        platform::real_fs(), clock);
    ASSERT_TRUE(log);
    for (uint64_t n = 0; n < 10; ++n)
      ASSERT_TRUE(log->append(stamped_record(n, n < 3 ? kOld : kVerifyNow)));
  }
  const std::string torn = R"({"seq":11,"prev":"0123)";
  write_file(active, read_file(active) + torn);
  auto intact = verify_chain(active);
  ASSERT_TRUE(intact) << intact.error().one_line();
  ASSERT_TRUE(intact->base);
  const uint64_t hwm = intact->next_seq;

  std::vector<std::string> files = {dir / "events.base.json"};
  const auto sealed = archives(active);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 2u);
  for (const auto& a : *sealed) files.push_back(a.path);
  files.push_back(active);

  size_t flipped = 0;
  for (const std::string& file : files) {
    const std::string original = read_file(file);
    const size_t torn_from = file == active ? original.size() - torn.size() : original.size();
    for (size_t i = 0; i < original.size(); ++i) {
      put_byte(file, i, static_cast<char>(original[i] ^ 0x01));
      auto r = verify_chain(active);
      const bool found = !r || r->next_seq < hwm;
      if (i < torn_from) {
        EXPECT_TRUE(found) << file << " byte " << i << " flipped, still verifies";
      } else {
        EXPECT_FALSE(found) << file << " byte " << i << " in the torn tail: "
                            << (r ? "count changed" : r.error().one_line());
      }
      put_byte(file, i, original[i]);
      ++flipped;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(flipped, 2000u);
}

// The writer's exact layout is read by a fast path; every other spelling of a valid record goes
// through the general parser and must verify just the same, and invalid ones fail the same way.
TEST(VerifySegment, OtherSpellingsOfARecordReadAlike) {
  TempDir dir;
  const std::string path = dir / "events.log";
  // The escaped quote and the brace inside the string would mislead a reader that looked for the
  // end of the event by counting quotes or braces alone.
  const std::string event = R"({"ts":1,"p":"a\"b}"})";
  const std::string zeros(64, '0');
  // The hash covers the event exactly as spelled, so the cases vary what surrounds it and reuse
  // the same event text.
  const std::string hash = to_hex(chain(kZeroHash, 0, event));
  const std::string upper = [&] {
    std::string h = hash;
    for (char& c : h) c = static_cast<char>(std::toupper(c));
    return h;
  }();
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: verifies
  };
  // For the leading zero, `{"seq":` takes 7 bytes and the first 0 is at 7, so the second is
  // refused at 8. For text after the event, the 20-byte event starts at 165 and the record closes
  // at 185, so the extra brace is at 186. A prev of the wrong length is reported as a broken link
  // and not as a malformed line.
  const Case cases[] = {
      {"canonical", format_line(0, kZeroHash, chain(kZeroHash, 0, event), event), ""},
      {"spaces",
       R"({ "seq" : 0 , "prev" : ")" + zeros + R"(" , "hash" : ")" + hash + R"(" , "event" : )" +
           event + " }\n",
       ""},
      {"member order",
       R"({"event":)" + event + R"(,"hash":")" + upper + R"(","prev":")" + zeros +
           R"(","seq":0})"
           "\n",
       ""},
      {"escaped key",
       R"({"s\u0065q":0,"prev":")" + zeros + R"(","hash":")" + hash + R"(","event":)" + event +
           "}\n",
       ""},
      {"leading zero",
       R"({"seq":00,"prev":")" + zeros + R"(","hash":")" + hash + R"(","event":)" + event + "}\n",
       "line 1: expected `,` or `}` at offset 8"},
      {"text after the event",
       R"({"seq":0,"prev":")" + zeros + R"(","hash":")" + hash + R"(","event":)" + event + "}}\n",
       "line 1: trailing characters at offset 186"},
      {"short prev", R"({"seq":0,"prev":"00","hash":")" + hash + R"(","event":)" + event + "}\n",
       "broken prev-link at seq 0 in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.line);
    // A default position expects seq 0 after a prev of zeros, and with no base there is no
    // checkpoint to attest.
    auto r = verify_segment(path, {}, false, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_EQ(r->records, 1u);
    } else {
      ASSERT_FALSE(r);
      // Parser messages put the path in front, while the broken-link message ends with it.
      const std::string expected =
          c.error.starts_with("line") ? path + " " + c.error : c.error + path;
      EXPECT_EQ(r.error().one_line(), expected);
    }
  }
}

}  // namespace
}  // namespace tervak::eventlog

namespace tervak::eventlog {
namespace {

// A writer that appends (and so rotates: three records fill a segment) every time the verifier
// opens the active segment for reading, as long as `rotations` lasts: the verifier races it on
// every walk that reads the active file while it does.
class RotatingUnderTheReader : public platform::ForwardingFs {
 public:
  RotatingUnderTheReader(EventLog& log, std::string active, int rotations)
      : ForwardingFs(platform::real_fs()),
        log_(log),
        active_(std::move(active)),
        rotations_(rotations) {}
  Result<int> sys_open(const std::string& path, int flags, mode_t mode) override {
    if (path == active_ && (flags & O_ACCMODE) == O_RDONLY && rotations_ > 0) {
      --rotations_;
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(log_.append(stamped_record(log_.seq(), kVerifyNow)));
    }
    return ForwardingFs::sys_open(path, flags, mode);
  }

 private:
  EventLog& log_;
  std::string active_;
  int rotations_;
};

class RacedVerifier : public ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    auto log = open_log(dir_.path(), {.max_log_bytes = kMaxSegment, .retain_days = 1}, 11,
                        platform::real_fs(), clock_);
    ASSERT_TRUE(log) << log.error().one_line();
    log_.emplace(std::move(*log));
  }
  std::optional<EventLog> log_;
};

// Walks that race take up where the last one stopped: each seq is handed out once, in order,
// and the report is of the log as it ended up, not of the one the first walk began on.
TEST_F(RacedVerifier, AWalkTakenUpAgainResumesWhereItStopped) {
  RotatingUnderTheReader fs(*log_, active_, 3);
  std::vector<uint64_t> seen;
  auto r = verify_chain(active_, fs, [&](const Record& rec) { seen.push_back(rec.seq); });
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->next_seq, log_->seq());
  EXPECT_EQ(r->next_seq, 20u);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_EQ(seen.back(), 19u);
}

// A verifier that loses every race says so, rather than handing back the older view it had.
TEST_F(RacedVerifier, LosingEveryRaceIsNoStableView) {
  RotatingUnderTheReader fs(*log_, active_, 1000);
  auto r = verify_chain(active_, fs);
  ASSERT_FALSE(r) << "verified " << r->next_seq << " of " << log_->seq();
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_THAT(r.error().one_line(),
              ::testing::StartsWith("no stable view of " + active_ + ": its writer rotated"));
}

// Where a segment's verification takes up the chain: a copy from mid-chain verifies from its
// first record; a walk resumed skips what it verified before; both hold the rest to the chain.
TEST_F(ChainFixture, SegmentsVerifyFromTheFirstRecordOrWhereAWalkStopped) {
  const std::string copy = path("copy");
  write_file(copy, read_file(archive8_));  // records 5, 6, 7
  auto from_first =
      verify_segment(copy, {}, From::kFirstRecord, false, std::nullopt, platform::real_fs());
  ASSERT_TRUE(from_first) << from_first.error().one_line();
  EXPECT_EQ(from_first->records, 3u);
  EXPECT_EQ(from_first->position.seq, 8u);

  // The whole active file, then from the position after its first record (seq 8), where a
  // walk that stopped there takes it up again.
  auto whole = verify_segment(active_, from_first->position, false, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().one_line();
  std::string first = lines_of(read_file(active_))[0];
  first.pop_back();
  auto record8 = parse_record(first);
  ASSERT_TRUE(record8);
  auto head = hex32(record8->hash);
  ASSERT_TRUE(head);
  auto resumed =
      verify_segment(active_, {9, *head}, From::kResume, true, std::nullopt, platform::real_fs());
  ASSERT_TRUE(resumed) << resumed.error().one_line();
  EXPECT_EQ(resumed->records, 2u);
  EXPECT_EQ(resumed->position, whole->position);

  struct Case {
    const char* name;
    size_t line;
    std::function<void(std::string&)> edit;
    std::string error;
  } cases[] = {
      {"first record altered", 0, [](std::string& l) { l[l.find("ppp")] = 'q'; },
       "hash mismatch at seq 5 in " + copy + " (record altered)"},
      {"later link broken", 1, [](std::string& l) { l[20] = l[20] == 'a' ? 'b' : 'a'; },
       "broken prev-link at seq 6 in " + copy},
      {"reordered", 2, [](std::string& l) { l.replace(7, 1, "5"); },
       "sequence gap in " + copy + " at line 3: expected 7, got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(copy, read_file(archive8_));
    edit_line(copy, c.line, c.edit);
    auto r = verify_segment(copy, {}, From::kFirstRecord, false, std::nullopt, platform::real_fs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

}  // namespace
}  // namespace tervak::eventlog
