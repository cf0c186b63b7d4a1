/*
 * Checks how a connector finds a bundle in its inbox, reads it and hands the bytes to a decoder
 * given by the caller. The result has two levels: an error when reading or decoding failed, and an
 * empty value when there is no file. FakeDecoder logs its input, which lets a test tell a bundle
 * that was refused before decoding from one that the decoder itself refused. The error chains are
 * compared from the outermost context to the root cause.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "connector/local_connector.h"
#include "connector/regular_file.h"
#include "support/temp_dir.h"

namespace tervak::connector {
namespace {

using core::DocKind;
using testing::TempDir;
using testing::write_file;

// The kind alone picks the file name. A slash at the end of the inbox is not doubled, and a
// relative inbox stays relative.
TEST(BundlePath, JoinsTheKindsFileName) {
  struct Case {
    const char* inbox;
    DocKind kind;
    const char* want;
  } cases[] = {
      {"/var/inbox", DocKind::kPolicy, "/var/inbox/policy.tvk"},
      {"/var/inbox", DocKind::kPackage, "/var/inbox/update.tvk"},
      {"/var/inbox/", DocKind::kPolicy, "/var/inbox/policy.tvk"},
      {"inbox", DocKind::kPackage, "inbox/update.tvk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(bundle_path(c.inbox, c.kind), c.want);
  }
}

// Stands in for the envelope decoder: records what it was given.
struct FakeDecoder {
  // Points at the test's own vector, so the const call operator can append to it and a copy of the
  // decoder still logs to the same place.
  std::vector<std::string>* seen;
  bool ok;
  Result<std::string> operator()(std::span<const uint8_t> bytes) const {
    // The length is passed along so that a zero byte in the bundle does not cut the record short.
    seen->emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!ok) return fail(Error("decode: unexpected end of input").context("malformed document"));
    return std::string("document");
  }
};

TEST(FetchBundle, AbsentBundleIsNotDecoded) {
  TempDir inbox;
  LocalConnector conn(inbox.path());
  std::vector<std::string> seen;
  auto r = conn.fetch_bundle(DocKind::kPolicy, FakeDecoder{&seen, true});
  ASSERT_TRUE(r) << r.error().one_line();
  // Success with nothing inside: an absent bundle is a normal answer, not an error.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(seen.empty());
}

TEST(FetchBundle, DecodesTheKindsFileExactly) {
  TempDir inbox;
  // The explicit length of 10 keeps the zero byte at index 1. Without it the string would end
  // after its first byte.
  const std::string bytes("\xa4\x00\xff policy", 10);
  write_file(inbox / "policy.tvk", bytes);
  write_file(inbox / "update.tvk", "other");
  LocalConnector conn(inbox.path());
  std::vector<std::string> seen;
  auto r = conn.fetch_bundle(DocKind::kPolicy, FakeDecoder{&seen, true});
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, "document");
  EXPECT_EQ(seen, std::vector<std::string>{bytes});
}

TEST(FetchBundle, DecodeFailureNamesThePath) {
  TempDir inbox;
  write_file(inbox / "update.tvk", "random bytes");
  LocalConnector conn(inbox.path());
  std::vector<std::string> seen;
  auto r = conn.fetch_bundle(DocKind::kPackage, FakeDecoder{&seen, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"decode " + (inbox / "update.tvk"), "malformed document",
                                      "decode: unexpected end of input"}));
}

// A decoder with its own closed error type, converted on the way out.
struct OwnError {
  Error to_error() const { return Error("malformed document: decode: bad map"); }
};
// Length alone decides: "ok" has two bytes and gives 42, "not ok" has six and fails.
std::expected<int, OwnError> decode_own(std::span<const uint8_t> bytes) {
  if (bytes.size() == 2) return 42;
  return std::unexpected(OwnError{});
}

TEST(FetchBundle, AcceptsADecoderWithItsOwnErrorType) {
  TempDir inbox;
  LocalConnector conn(inbox.path());
  write_file(inbox / "policy.tvk", "ok");
  auto good = conn.fetch_bundle(DocKind::kPolicy, decode_own);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->value_or(0), 42);

  // The same connector is used again, so this fetch has to read the file afresh to see the new
  // content.
  write_file(inbox / "policy.tvk", "not ok");
  auto bad = conn.fetch_bundle(DocKind::kPolicy, decode_own);
  ASSERT_FALSE(bad);
  // to_error() yields a single message, so the chain has two entries here and not the three that
  // FakeDecoder's nested error gives.
  EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"decode " + (inbox / "policy.tvk"),
                                                           "malformed document: decode: bad map"}));
}

TEST(FetchBundle, ReadErrorsArePassedOnUndecoded) {
  TempDir inbox;
  write_file(inbox / "real", "bundle");
  // The link leads to a readable regular file, so only the link itself can be the ground for
  // refusal.
  ASSERT_EQ(::symlink((inbox / "real").c_str(), (inbox / "policy.tvk").c_str()), 0);
  write_file(inbox / "update.tvk", std::string(kBundleCapBytes + 1, 'x'));
  LocalConnector conn(inbox.path());
  std::vector<std::string> seen;

  auto link = conn.fetch_bundle(DocKind::kPolicy, FakeDecoder{&seen, true});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + (inbox / "policy.tvk"));

  auto big = conn.fetch_bundle(DocKind::kPackage, FakeDecoder{&seen, true});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), (inbox / "update.tvk") + " is over the 4194304-byte cap");
  // Both fetches share this log, so one check covers the link and the oversized file.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tervak::connector
