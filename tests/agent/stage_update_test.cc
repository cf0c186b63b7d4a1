// The stage-update check against a pending descriptor: the order of its checks, the size gate in
// front of hashing, the validity window's edges at the refresh's effective time, and hostile
// artifacts (links, FIFOs, directories, read errors, a file that grows while it is hashed).
#include "agent/stage_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "support/temp_dir.h"

// A namespace of its own: the fixture shares its name with the command it tests.
namespace tervak::agent::stage_update_test {
namespace {

using ::tervak::testing::TempDir;
using ::tervak::testing::write_file;

// The time handed to the check as now. Window cases are written relative to it (kT - 1, kT, kT +
// 1), so it can change without touching their expected results.
constexpr int64_t kT = 1800000000;
const std::string kArtifact = "agent build bytes";

const char kSecondLine[] =
    "applying the artifact (binary swap) is the packaging layer's deliberate, reversible step; "
    "this command only verifies.\n";

// A descriptor that matches kArtifact on this machine: 17 bytes, their SHA-256 and the host's own
// platform. It sets neither a minimum installed version nor a validity window, so a test that
// expects a refusal has to break something itself, and the refusal can be traced to that edit.
core::PackageDoc descriptor() {
  core::PackageDoc d;
  d.package_id = "tervak-agent";
  d.version = 12;
  d.agent_version = "0.0.3";
  d.platform = core::host_platform();
  d.artifact_sha256 = core::sha256(kArtifact);
  d.artifact_bytes = kArtifact.size();
  return d;
}

Active pending(core::PackageDoc d) { return Active{.package = std::move(d), .now = kT}; }

// Counts reads and, when asked, fails them or reports a size other than the file's.
class ArtifactFs final : public platform::ForwardingFs {
 public:
  ArtifactFs() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> read(int fd, std::span<std::byte> b) override {
    ++reads;
    if (fail_reads) return std::unexpected(Error::os(EIO));
    return base_.read(fd, b);
  }
  Result<struct stat> fstat(int fd) override {
    auto st = base_.fstat(fd);
    // Changes the size alone: the file type still comes from the real file, and a failed query
    // passes through untouched.
    if (st && reported_size) st->st_size = *reported_size;
    return st;
  }
  int reads = 0;
  bool fail_reads = false;
  std::optional<off_t> reported_size;
};

class StageUpdate : public ::testing::Test {
 protected:
  Result<std::string> stage(const Active& active, uint64_t installed = 0) {
    return stage_update(active, path_, installed, fs_);
  }
  TempDir tmp_;
  std::string path_ = tmp_ / "agent.pkg";
  ArtifactFs fs_;
};

TEST_F(StageUpdate, MatchingArtifactIsStageable) {
  write_file(path_, kArtifact);
  auto out = stage(pending(descriptor()));
  ASSERT_TRUE(out) << out.error().report();
  const core::Platform host = core::host_platform();
  EXPECT_EQ(*out, "STAGEABLE: tervak-agent v12 (agent 0.0.3) for " + host.os + "/" + host.arch +
                      " - artifact matches the signed descriptor\n" + kSecondLine);
}

// Zero is a size like any other: 0 bytes on disk equal 0 in the descriptor, and the digest must
// then equal that of no input. Treating an empty file as missing would break this.
TEST_F(StageUpdate, EmptyArtifactWithEmptyDigestIsStageable) {
  write_file(path_, "");
  core::PackageDoc d = descriptor();
  d.artifact_bytes = 0;
  d.artifact_sha256 = core::sha256(std::string_view());
  EXPECT_TRUE(stage(pending(d)));
}

// Where a case breaks two conditions, the expected message shows which check comes first. The
// pairs covered are platform before size, size and hash before the minimum version, the minimum
// before not_after, and not_before before not_after. Swapping the two checks of a pair changes the
// reason the operator sees, and its case fails.
TEST_F(StageUpdate, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string content;
    void (*edit)(core::PackageDoc&);
    uint64_t installed;
    const char* error;  // nullptr: stageable
  };
  const Case cases[] = {
      {"other platform wins over a size mismatch", "short",
       [](core::PackageDoc& d) { d.platform.os = "freebsd"; }, 0,
       "NOT stageable: package is for a different platform"},
      {"arch compared as exact text", kArtifact,
       [](core::PackageDoc& d) { d.platform.arch = d.platform.arch + " "; }, 0,
       "NOT stageable: package is for a different platform"},
      {"one byte short", kArtifact.substr(1), [](core::PackageDoc&) {}, 0,
       "NOT stageable: on-disk artifact does not match the signed hash/size"},
      {"same size, other bytes", std::string(kArtifact.size(), 'x'), [](core::PackageDoc&) {}, 0,
       "NOT stageable: on-disk artifact does not match the signed hash/size"},
      {"mismatch wins over the minimum", "x",
       [](core::PackageDoc& d) { d.min_installed_version = 5; }, 0,
       "NOT stageable: on-disk artifact does not match the signed hash/size"},
      {"installed version omitted", kArtifact,
       [](core::PackageDoc& d) { d.min_installed_version = 5; }, 0,
       "NOT stageable: installed v0 is below the package's minimum v5 for this upgrade"},
      {"installed at the minimum", kArtifact,
       [](core::PackageDoc& d) { d.min_installed_version = 5; }, 5, nullptr},
      {"minimum wins over the window", kArtifact,
       [](core::PackageDoc& d) {
         d.min_installed_version = 5;
         d.not_after = kT - 1;
       },
       4, "NOT stageable: installed v4 is below the package's minimum v5 for this upgrade"},
      {"T equals not_before", kArtifact, [](core::PackageDoc& d) { d.not_before = kT; }, 0,
       nullptr},
      {"T equals not_after", kArtifact, [](core::PackageDoc& d) { d.not_after = kT; }, 0, nullptr},
      {"before the window", kArtifact, [](core::PackageDoc& d) { d.not_before = kT + 1; }, 0,
       "NOT stageable: package is not yet valid"},
      {"after the window", kArtifact, [](core::PackageDoc& d) { d.not_after = kT - 1; }, 0,
       "NOT stageable: package validity window has passed"},
      {"not yet valid wins over expired", kArtifact,
       [](core::PackageDoc& d) {
         // An inverted window, in which kT misses both ends; the opening edge is the one reported.
         d.not_before = kT + 1;
         d.not_after = kT - 1;
       },
       0, "NOT stageable: package is not yet valid"},
      {"widest window", kArtifact,
       [](core::PackageDoc& d) {
         // At these limits a check written as a subtraction would overflow (kT - INT64_MIN does
         // not fit in int64_t), so the edges have to be compared directly.
         d.not_before = INT64_MIN;
         d.not_after = INT64_MAX;
       },
       0, nullptr},
      {"window that never opens", kArtifact, [](core::PackageDoc& d) { d.not_before = INT64_MAX; },
       0, "NOT stageable: package is not yet valid"},
      {"hostile platform text", kArtifact,
       [](core::PackageDoc& d) { d.platform.os = std::string(100000, '\0'); }, 0,
       "NOT stageable: package is for a different platform"},
      {"maximal size and minimum", kArtifact,
       [](core::PackageDoc& d) {
         // UINT64_MAX against the 17 bytes on disk fails on size; the installed version equals the
         // minimum, so that check would have passed.
         d.artifact_bytes = UINT64_MAX;
         d.min_installed_version = UINT64_MAX;
       },
       UINT64_MAX, "NOT stageable: on-disk artifact does not match the signed hash/size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.content);
    core::PackageDoc d = descriptor();
    c.edit(d);
    auto out = stage(pending(d), c.installed);
    if (c.error == nullptr) {
      EXPECT_TRUE(out) << out.error().report();
    } else {
      // Fatal, because error() may not be read from a success; it also ends the table at the first
      // wrongly accepted case.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().chain(), std::vector<std::string>{c.error});
    }
  }
}

// A wrong size and a wrong hash give the same message, so the read count is what tells them apart:
// 16 bytes against a signed 17 must be refused from the size query, before any content is read.
TEST_F(StageUpdate, SizeMismatchIsNotHashed) {
  write_file(path_, kArtifact.substr(1));
  ASSERT_FALSE(stage(pending(descriptor())));
  EXPECT_EQ(fs_.reads, 0);
}

TEST_F(StageUpdate, NoPendingDescriptor) {
  write_file(path_, kArtifact);
  // The artifact on disk is the good one, so the refusal comes from the absent package alone.
  auto out = stage(Active{.now = kT});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().report(),
            "Error: no verified agent-update descriptor is pending (offer a signed update.tvk "
            "first)\n");
}

TEST_F(StageUpdate, ArtifactThatIsNotAPlainFile) {
  auto out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(), std::vector<std::string>{path_ + " not found"});

  write_file(tmp_ / "real", kArtifact);
  // The link leads to a matching artifact, so following it would succeed; the refusal has to come
  // from opening the path itself.
  ASSERT_EQ(::symlink((tmp_ / "real").c_str(), path_.c_str()), 0);
  out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "open " + path_);
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // A FIFO with no writer would block an ordinary open; a directory opens but is refused.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), path_ + " is not a regular file");
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), path_ + " is not a regular file");
}

TEST_F(StageUpdate, ReadErrorWhileHashing) {
  write_file(path_, kArtifact);
  // The size matches, so the check gets past the size gate and reaches the failing read.
  fs_.fail_reads = true;
  auto out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "hash " + path_);
  EXPECT_EQ(out.error().os_errno(), EIO);
}

// The status query saw the signed size, but more bytes follow by the time they are read: the
// hashing stops one read past the signed size and the file is refused as not the artifact.
TEST_F(StageUpdate, ArtifactThatGrowsWhileHashed) {
  write_file(path_, kArtifact + std::string(3 * kArtifactReadBytes, 'z'));
  // Reports 17, the signed size, so the size gate lets the longer file through to hashing.
  fs_.reported_size = kArtifact.size();
  auto out = stage(pending(descriptor()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "NOT stageable: on-disk artifact does not match the signed hash/size");
  // Reading the whole file in pieces of kArtifactReadBytes would take at least four reads (three
  // full ones and the remaining 17 bytes). The first read already yields more than 17 bytes, which
  // settles the mismatch and bounds the work for a file that keeps growing.
  EXPECT_EQ(fs_.reads, 1);
}

}  // namespace
}  // namespace tervak::agent::stage_update_test
