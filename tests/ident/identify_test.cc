// Identification of files on disk: kinds from the leading bytes, the hash, the deadline, what
// is refused (links for identify, anything not a regular file) and the publisher per kind.
#include "ident/identify.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "core/crypto.h"
#include "ident/pe_fixture.h"
#include "support/settled_files.h"
#include "support/temp_dir.h"

namespace tervak::ident {
namespace {

using tervak::testing::TempDir;
using tervak::testing::write_file;

TEST(Identify, KindFromLeadingBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    FileKind want;
  } cases[] = {
      {"empty", "", FileKind::kUnknown},
      {"M", "M", FileKind::kUnknown},
      {"MZ", "MZ", FileKind::kPe},
      {"MZ and more", "MZ\x90\0\x03", FileKind::kPe},
      {"three elf bytes",
       "\x7F"
       "EL",
       FileKind::kUnknown},
      {"elf",
       "\x7F"
       "ELF\x02\x01\x01",
       FileKind::kElf},
      {"macho 32 le", "\xCE\xFA\xED\xFE", FileKind::kMachO},
      {"macho 64 le", "\xCF\xFA\xED\xFE\x07", FileKind::kMachO},
      {"macho 32 be", "\xFE\xED\xFA\xCE", FileKind::kMachO},
      {"macho 64 be", "\xFE\xED\xFA\xCF", FileKind::kMachO},
      {"fat",
       "\xCA\xFE\xBA\xBE"
       "anything",
       FileKind::kMachOFat},
      {"text", "#!/bin/sh\n", FileKind::kUnknown},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f", c.bytes);
    auto id = identify(dir / "f");
    ASSERT_TRUE(id.has_value()) << id.error().one_line();
    EXPECT_EQ(id->kind, c.want);
    EXPECT_EQ(id->size, c.bytes.size());
    EXPECT_EQ(id->sha256, core::sha256(c.bytes));
    EXPECT_FALSE(id->publisher_verified);
  }
  EXPECT_EQ(kind_name(FileKind::kMachOFat), "MachOFat");
  EXPECT_EQ(core::hex_encode(identify(dir / "f").value().sha256).size(), 64u);
}

TEST(Identify, HashesAcrossManyBuffers) {
  TempDir dir;
  std::string big(3 * kHashBufferBytes + 17, 'x');
  big[0] = 0x7F;
  write_file(dir / "big", big);
  auto id = identify(dir / "big");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->sha256, core::sha256(big));
  EXPECT_EQ(id->size, big.size());
}

// Cuts the file short after the first buffer has been hashed, as a writer truncating it would.
class TruncatingFs : public platform::ForwardingFs {
 public:
  TruncatingFs() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> read(int fd, std::span<std::byte> b) override {
    auto n = base_.read(fd, b);
    if (b.size() == kHashBufferBytes && ++reads_ == 1) (void)::ftruncate(writer, 100);
    return n;
  }
  int writer = -1;

 private:
  int reads_ = 0;
};

TEST(Identify, FileThatShrinksWhileHashed) {
  TempDir dir;
  write_file(dir / "f", std::string(4 * kHashBufferBytes, 'z'));
  TruncatingFs fs;
  fs.writer = ::open((dir / "f").c_str(), O_WRONLY);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto id = identify_inner(fd, std::nullopt, fs);
  ASSERT_TRUE(id.has_value()) << id.error().one_line();
  EXPECT_EQ(id->size, kHashBufferBytes) << "what was read is what was hashed";
  EXPECT_EQ(id->sha256, core::sha256(std::string(kHashBufferBytes, 'z')));
  ::close(fd);
  ::close(fs.writer);
}

TEST(Identify, DeadlineAlreadyPassed) {
  TempDir dir;
  write_file(dir / "f",
             "\x7F"
             "ELF");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  platform::FixedClock clock;  // monotonic time moves forward on every reading
  auto id = identify_inner(fd, 0, platform::real_fs(), clock);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "hash deadline passed");
  EXPECT_EQ(id.error().kind(), ErrorKind::kTimedOut);
  // Far in the future: hashed.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_TRUE(identify_inner(fd, UINT64_MAX, platform::real_fs(), clock).has_value());
  ::close(fd);
}

// Only the deadline is a timeout: a read the file system fails with ETIMEDOUT (a network file
// system giving up on its server) is a failed read. The decision path remembers a file whose
// hash timed out as too slow to hash, so the two must not share a kind.
TEST(Identify, ReadTimingOutIsNotTheDeadline) {
  class TimingOutFs final : public platform::ForwardingFs {
   public:
    TimingOutFs() : ForwardingFs(platform::real_fs()) {}
    Result<size_t> read(int, std::span<std::byte>) override { return fail(Error::os(ETIMEDOUT)); }
  } fs;
  TempDir dir;
  write_file(dir / "f",
             "\x7F"
             "ELF");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto id = identify_inner(fd, UINT64_MAX, fs);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().os_errno(), ETIMEDOUT);
  EXPECT_NE(id.error().kind(), ErrorKind::kTimedOut);
  ::close(fd);
}

TEST(Identify, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "target",
             "\x7F"
             "ELF");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);

  auto link = identify(dir / "link");
  ASSERT_FALSE(link.has_value()) << "the final link is not followed";
  EXPECT_EQ(link.error().os_errno(), ELOOP);
  auto resolved = identify_resolved(dir / "link");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().one_line();
  EXPECT_EQ(resolved->kind, FileKind::kElf);
  auto dotted = identify_resolved(dir.path() + "/sub/../link");
  ASSERT_TRUE(dotted.has_value());

  for (const char* name : {"fifo", "sub", "/dev/null"}) {
    SCOPED_TRACE(name);
    const std::string path = name[0] == '/' ? name : dir / name;
    auto id = identify(path);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "not a regular file");
    EXPECT_EQ(id.error().kind(), ErrorKind::kInvalidInput);
  }

  for (auto* fn : {&identify, &identify_resolved}) {
    auto gone = (*fn)(dir / "missing", {});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound);
  }
  auto nul = identify_resolved(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::kInvalidInput);
}

TEST(Identify, PublisherByKind) {
  TempDir dir;
  // A stand-in signing tool that always names a signer.
  write_file(dir / "tool", "#!/bin/sh\necho 'Authority=Stand-in Signer' >&2\n", 0700);
  IdentSeam seam;
  seam.codesign.tool = dir / "tool";

  write_file(dir / "macho", "\xCF\xFA\xED\xFE rest");
  EXPECT_EQ(identify(dir / "macho", seam).value().publisher, "Stand-in Signer");
  write_file(dir / "fat", "\xCA\xFE\xBA\xBE rest");
  EXPECT_EQ(identify(dir / "fat", seam).value().publisher, "Stand-in Signer");
  write_file(dir / "elf",
             "\x7F"
             "ELF Authority=Embedded");
  EXPECT_EQ(identify(dir / "elf", seam).value().publisher, std::nullopt);
  write_file(dir / "pe",
             testing::pe_file({{2, testing::signed_data({{"CN", V_ASN1_UTF8STRING, "PE Co"}})}}));
  auto pe = identify(dir / "pe", seam);
  ASSERT_TRUE(pe.has_value());
  EXPECT_EQ(pe->kind, FileKind::kPe);
  EXPECT_EQ(pe->publisher, "PE Co");
  EXPECT_FALSE(pe->publisher_verified);

  // Without the tool the Mach-O file is still identified, with no publisher.
  EXPECT_EQ(identify(dir / "macho").value().publisher, std::nullopt);
}

// With a digest cache the identity is the same, field by field, whether the digest was
// remembered or hashed; only the reading of the contents is skipped.
TEST(Identify, RememberedDigestGivesTheSameIdentity) {
  TempDir dir;
  write_file(dir / "tool", "#!/bin/sh\necho 'Authority=Stand-in Signer' >&2\n", 0700);
  IdentSeam seam;
  seam.codesign.tool = dir / "tool";
  write_file(dir / "macho", "\xCF\xFA\xED\xFE rest");
  write_file(dir / "pe",
             testing::pe_file({{2, testing::signed_data({{"CN", V_ASN1_UTF8STRING, "PE Co"}})}}));
  write_file(dir / "elf", std::string(3 * kHashBufferBytes + 5, 'e'));
  write_file(dir / "empty", "");
  if (!testing::gives_handles(dir / "elf")) GTEST_SKIP() << "no file handles here";

  testing::SettledClockSys sys;
  DigestCache cache(8, sys);
  IdentSeam remembering = seam;
  remembering.digests = &cache;
  uint64_t files = 0;
  for (const char* name : {"macho", "pe", "elf", "empty"}) {
    SCOPED_TRACE(name);
    ++files;
    auto plain = identify(dir / name, seam);
    ASSERT_TRUE(plain.has_value()) << plain.error().one_line();
    for (uint64_t hits : {files - 1, files}) {
      auto cached = identify(dir / name, remembering);
      ASSERT_TRUE(cached.has_value()) << cached.error().one_line();
      EXPECT_EQ(*cached, *plain);
      EXPECT_EQ(cache.counters().hits, hits);
    }
  }
  EXPECT_EQ(cache.counters().misses, files);

  // What cannot be identified fails as it does without the cache, and is remembered not.
  auto plain = identify(dir.path(), seam);
  auto cached = identify(dir.path(), remembering);
  ASSERT_FALSE(plain.has_value());
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error().one_line(), plain.error().one_line());
  EXPECT_EQ(cache.counters().entries, files);
}

// The one routine behind both identifications reads only what its plan needs: remembered
// contents answer without a read unless the kind is wanted, a remembered digest without an MD5 is
// read again when one is asked for, and a hash that ran out of time is refused at once the next
// time for the same unchanged contents, whatever deadline that time gives.
TEST(IdentifyOpen, ThePlanDecidesWhatIsRead) {
  class CountingFs final : public platform::ForwardingFs {
   public:
    CountingFs() : ForwardingFs(platform::real_fs()) {}
    Result<size_t> read(int fd, std::span<std::byte> buf) override {
      ++reads;
      return ForwardingFs::read(fd, buf);
    }
    int reads = 0;
  } fs;
  TempDir dir;
  const std::string bytes =
      "\x7F"
      "ELF" +
      std::string(2 * kHashBufferBytes, 'x');
  write_file(dir / "f", bytes, 0755);
  if (!testing::gives_handles(dir / "f")) GTEST_SKIP() << "no file handles here";
  if (::geteuid() != 0) GTEST_SKIP() << "digests are remembered for root's files only";
  testing::SettledClockSys sys;
  DigestCache cache(8, sys);
  platform::FixedClock clock;
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);

  struct Step {
    const char* name;
    ReadPlan plan;
    bool reads;       // any read at all
    bool remembered;  // the digests came from the cache
    bool md5;
  };
  ReadPlan plain{.deadline_ns = std::nullopt, .digests = &cache};
  ReadPlan kind{.deadline_ns = std::nullopt, .digests = &cache, .want_kind = true};
  ReadPlan md5{.deadline_ns = std::nullopt, .with_md5 = true, .digests = &cache};
  const Step steps[] = {
      {"first: hashed and remembered", plain, true, false, false},
      {"again: nothing read", plain, false, true, false},
      {"the kind wanted: only the kind read", kind, true, true, false},
      {"an MD5 wanted: hashed again", md5, true, false, true},
      {"the MD5 now remembered", md5, false, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    fs.reads = 0;
    auto read = identify_open(fd, before, step.plan, fs, clock);
    ASSERT_TRUE(read.has_value()) << read.error().one_line();
    EXPECT_EQ(fs.reads > 0, step.reads);
    EXPECT_EQ(read->remembered, step.remembered);
    EXPECT_EQ(read->identity.sha256, core::sha256(bytes));
    EXPECT_EQ(read->identity.md5.has_value(), step.md5);
    if (step.plan.want_kind || !step.remembered) {
      EXPECT_EQ(read->identity.kind, FileKind::kElf);
    }
  }

  // Another file's hash runs out of time: remembered, so a later deadline is refused unread.
  write_file(dir / "slow", bytes, 0755);
  const int slow = ::open((dir / "slow").c_str(), O_RDONLY);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::fstat(slow, &before), 0);
  auto late = identify_open(slow, before, {.deadline_ns = 0, .digests = &cache}, fs, clock);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::kTimedOut);
  fs.reads = 0;
  auto again =
      identify_open(slow, before, {.deadline_ns = UINT64_MAX, .digests = &cache}, fs, clock);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(fs.reads, 0);
  // Without the cache nothing was remembered against it: hashed.
  ASSERT_EQ(::lseek(slow, 0, SEEK_SET), 0);
  EXPECT_TRUE(identify_open(slow, before, {.deadline_ns = UINT64_MAX}, fs, clock).has_value());
  ::close(slow);
  ::close(fd);
}

}  // namespace
// What the exec path reads of a program besides its digest (its format and the interpreter its
// ELF headers name) is remembered with the digest under the same key: a start of contents already
// described reads nothing, and the description goes exactly when the digest does (contents
// rewritten in place, an entry dropped for room), so a changed interpreter is never missed.
TEST(IdentifyOpen, TheDescriptionGoesWithTheDigest) {
  class CountingFs final : public platform::ForwardingFs {
   public:
    CountingFs() : ForwardingFs(platform::real_fs()) {}
    Result<size_t> read(int fd, std::span<std::byte> buf) override {
      ++reads;
      return ForwardingFs::read(fd, buf);
    }
    Result<size_t> pread(int fd, std::span<std::byte> buf, off_t offset) override {
      ++reads;
      return ForwardingFs::pread(fd, buf, offset);
    }
    int reads = 0;
  } fs;
  // A program whose one program header names `interp` (all of one length).
  const auto program = [](const std::string& interp) {
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = PT_INTERP;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_filesz = interp.size() + 1;
    std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
    bytes.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    bytes += interp;
    bytes += '\0';
    return bytes + std::string(4096, 'x');
  };
  TempDir dir;
  const std::string prog = dir / "prog", other = dir / "other";
  write_file(prog, program("/lib/ld-one.so"), 0755);
  write_file(other, program("/lib/ld-oth.so"), 0755);
  if (!testing::gives_handles(prog)) GTEST_SKIP() << "no file handles here";
  if (::geteuid() != 0) GTEST_SKIP() << "digests are remembered for root's files only";
  testing::SettledClockSys sys;
  DigestCache cache(1, sys);  // room for one program
  platform::FixedClock clock;
  const ReadPlan plan{.deadline_ns = std::nullopt, .digests = &cache, .want_description = true};
  const auto start = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat before {};
    EXPECT_EQ(::fstat(fd, &before), 0);
    fs.reads = 0;
    auto read = identify_open(fd, before, plan, fs, clock);
    ::close(fd);
    return read;
  };

  struct Step {
    const char* name;
    std::function<void()> before;
    std::string path;
    bool reads;
    const char* interpreter;
  };
  const Step steps[] = {
      {"first start: hashed and described", [] {}, prog, true, "/lib/ld-one.so"},
      {"again: nothing read", [] {}, prog, false, "/lib/ld-one.so"},
      {"rewritten in place: hashed and described again",
       [&] { testing::rewrite_in_place(prog, program("/lib/ld-two.so")); }, prog, true,
       "/lib/ld-two.so"},
      {"again: nothing read", [] {}, prog, false, "/lib/ld-two.so"},
      {"another program takes the room", [] {}, other, true, "/lib/ld-oth.so"},
      {"dropped with its digest: described again", [] {}, prog, true, "/lib/ld-two.so"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto read = start(step.path);
    ASSERT_TRUE(read.has_value()) << read.error().one_line();
    EXPECT_EQ(fs.reads > 0, step.reads);
    EXPECT_EQ(read->remembered, !step.reads);
    ASSERT_TRUE(read->description.has_value());
    EXPECT_EQ(read->description->kind, FileKind::kElf);
    EXPECT_EQ(read->description->interpreter, std::optional<std::string>(step.interpreter));
  }

  // A description is never remembered without its digest.
  DigestCache empty(4, sys);
  const int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto key = empty.key_for(fd, st);
  ::close(fd);
  ASSERT_TRUE(key.has_value());
  empty.describe(*key, FileDescription{FileKind::kElf, "/lib/ld-one.so"});
  EXPECT_FALSE(empty.find_digests(*key).has_value());
  EXPECT_EQ(empty.counters().entries, 0u);
}

}  // namespace tervak::ident
