/*
 * Covers the secret key text format in both directions and the file checks in front of it.
 * key_text() builds a good key file from a published seed; the parsing tests compare the derived
 * key and signature with the published results, or bend one part of the text and expect a fixed
 * message. The reading tests put such text on disk and vary the file's mode, type and size, which
 * read_key_file judges as well as the contents.
 */
#include "ctl/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/signed.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::write_file;

// RFC 8032, section 7.1, test 1.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Signature over the empty message. Ed25519 signing is deterministic, so it can be compared byte
// for byte.
constexpr char kEmptySigHex[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// The good text the other cases are made from; it ends in the one newline that file_text also
// writes.
std::string key_text(const std::string& seed = kSeedHex) {
  return std::string(kKeyFileHeader) + "\n" + seed + "\n";
}

TEST(KeyFile, DerivesThePublicKeyAndSignsAsTheStandardSays) {
  auto key = parse_key_file(key_text());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(core::hex_encode(key->public_key()), kPublicHex);
  EXPECT_EQ(core::hex_encode(key->sign({})), kEmptySigHex);
  EXPECT_EQ(key->key_id(), core::key_id_of(key->public_key()));
  // The file text is exactly the documented format, and reads back as the same key.
  EXPECT_EQ(key->file_text(), key_text());
  // Upper-case digits and a missing final newline are accepted.
  auto upper = parse_key_file(std::string(kKeyFileHeader) + "\n" +
                              "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60");
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->public_key(), key->public_key());
}

TEST(KeyFile, GeneratedKeysAreFreshAndRoundTrip) {
  const SecretKey a = SecretKey::generate();
  const SecretKey b = SecretKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  auto back = parse_key_file(a.file_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), a.public_key());
  // A signature verifies under the agent's strict check.
  const std::vector<uint8_t> msg = {1, 2, 3};
  // The key read back from text signs and the original's public key verifies, so the private half
  // must have survived the round trip too.
  EXPECT_EQ(core::verify_ed25519(a.public_key(), msg, back->sign(msg)), core::VerifyResult::kOk);
}

TEST(KeyFile, RefusesMalformedTextWithoutQuotingIt) {
  const std::string seed = kSeedHex;
  const std::string header(kKeyFileHeader);
  // At most one newline may follow the seed, and a carriage return is refused on either line. The
  // seeds with a leading space or a final g are still 64 characters long, so a length check alone
  // would let them through; those of 62 and 66 digits fail on length.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "not a tervak key file (the first line must be tervak-ed25519-secret-v1)"},
      {"tervak-ed25519-secret-v2\n" + seed + "\n",
       "not a tervak key file (the first line must be tervak-ed25519-secret-v1)"},
      {header + "\r\n" + seed + "\n",
       "not a tervak key file (the first line must be tervak-ed25519-secret-v1)"},
      {seed + "\n", "not a tervak key file (the first line must be tervak-ed25519-secret-v1)"},
      {header + "\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n" + seed.substr(0, 62) + "\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n" + seed + "00\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n " + seed.substr(1) + "\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n" + seed.substr(0, 63) + "g\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n" + seed + "\r\n", "the seed line must be 64 hexadecimal digits"},
      {header + "\n" + seed + "\n\n", "unexpected text after the seed line"},
      {header + "\n" + seed + "\n" + seed + "\n", "unexpected text after the seed line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = parse_key_file(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.message);
    // One case puts the seed on the first line, where an error that quoted the offending line
    // would print the secret.
    EXPECT_THAT(key.error().one_line(), Not(HasSubstr(seed.substr(0, 16))));
  }
}

TEST(KeyFile, ReadsOnlyPrivateRegularFiles) {
  TempDir dir;
  const std::string path = dir / "ops.key";
  write_file(path, key_text(), 0600);
  auto key = read_key_file(path);
  ASSERT_TRUE(key) << key.error().report();
  EXPECT_EQ(core::hex_encode(key->public_key()), kPublicHex);

  // The first six modes each add a single group or other bit to 0600, so a check that misses one
  // of the six fails here.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0610, 0601, 0644, 0666}) {
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), mode);
    auto refused = read_key_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("{} has mode 0{:o}; a private key must not be accessible to group or "
                          "others (chmod 600 {})",
                          path, mode, path));
    EXPECT_EQ(refused.error().kind(), ErrorKind::kPermissionDenied);
  }
  // Stricter owner-only modes are fine.
  ::chmod(path.c_str(), 0400);
  EXPECT_TRUE(read_key_file(path));
}

TEST(KeyFile, RefusesWhatIsNotAKeyFile) {
  TempDir dir;
  const std::string fifo = dir / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.key";
  // It opens with a complete good key, so its length is what refuses it.
  write_file(big, key_text() + std::string(kKeyFileCap, 'x'), 0600);
  const std::string bad = dir / "bad.key";
  write_file(bad, "tervak-ed25519-secret-v1\nnot hex\n", 0600);
  const struct {
    std::string path;
    std::vector<std::string> chain;
  } cases[] = {
      {dir / "absent.key",
       {"open " + dir / "absent.key", "No such file or directory (os error 2)"}},
      {dir.path(), {dir.path() + " is not a regular file"}},
      // A FIFO fails at once instead of blocking the tool.
      {fifo, {fifo + " is not a regular file"}},
      {big, {big + " is over 1024 bytes"}},
      {bad, {"read key " + bad, "the seed line must be 64 hexadecimal digits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = read_key_file(c.path);
    ASSERT_FALSE(key);
    // The whole chain is compared, outermost first: for the bad key, the path comes from the
    // reader and the cause from the parser.
    EXPECT_EQ(key.error().chain(), c.chain);
  }
}

}  // namespace
}  // namespace tervak::ctl
