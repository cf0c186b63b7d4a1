// The PE publisher over fixtures built here: which certificate entry is used, which certificate
// is the signer's, which name attribute gives the publisher, and malformed files that must
// yield nothing (and, under the sanitizers, read nothing out of bounds).
#include "ident/pe_publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ident/pe_fixture.h"
#include "support/temp_dir.h"

namespace tervak::ident {
namespace {

using testing::CertEntry;
using testing::NameAttr;
using testing::pe_file;
using testing::signed_data;

// A view, not a copy: the string must outlive every use of the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// BMPString holds two bytes per character, high byte first, so "Wide" becomes 00 57 00 69 00 64 00
// 65. Only ASCII input comes out right, as the high byte is fixed at zero.
std::string bmp(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// The common name stands last, so code that took the first attribute, or preferred the
// organization, would give another answer.
const std::vector<NameAttr> kSigner = {{"C", V_ASN1_PRINTABLESTRING, "US"},
                                       {"O", V_ASN1_UTF8STRING, "Example Org"},
                                       {"CN", V_ASN1_UTF8STRING, "Example Signer"}};

TEST(PePublisher, ReadsTheSignersName) {
  const std::string sig = signed_data(kSigner);
  const std::string with_decoy = signed_data(kSigner, /*decoy_first=*/true);
  struct Case {
    const char* name;
    std::string file;
    // Cutting 16 bytes off the table always reaches into the content, because the padding to 8
    // bytes is at most 7. The entry then claims more than the table holds and is refused, whereas
    // a table that is too long is merely clipped to the file.
    std::optional<std::string> want;
  } cases[] = {
      {"pe32+", pe_file({{2, sig}}), "Example Signer"},
      {"pe32", pe_file({{2, sig}}, /*pe32=*/true), "Example Signer"},
      {"first entry of another type is skipped", pe_file({{1, "not pkcs7 at all"}, {2, sig}}),
       "Example Signer"},
      {"signer found by issuer and serial, not position", pe_file({{2, with_decoy}}),
       "Example Signer"},
      {"table size past the end of the file is cut to it", pe_file({{2, sig}}, false, 4096),
       "Example Signer"},
      {"cn as bmpstring falls back to o",
       pe_file({{2, signed_data({
                        {"CN", V_ASN1_BMPSTRING, bmp("Wide")},
                        {"O", V_ASN1_PRINTABLESTRING, "Org Two"},
                    })}}),
       "Org Two"},
      {"no cn at all", pe_file({{2, signed_data({{"O", V_ASN1_UTF8STRING, "Only Org"}})}}),
       "Only Org"},
      {"ia5 cn", pe_file({{2, signed_data({{"CN", V_ASN1_IA5STRING, "ia5 name"}})}}), "ia5 name"},
      {"printable cn with a forbidden byte",
       pe_file({{2, signed_data({
                        {"CN", V_ASN1_PRINTABLESTRING, "a*b"},
                    })}}),
       std::nullopt},
      {"unsigned", pe_file({}), std::nullopt},
      {"only other entry types", pe_file({{1, "x509"}, {4, "ts"}}), std::nullopt},
      {"table cut short inside the entry", pe_file({{2, sig}}, false, -16), std::nullopt},
      {"garbage der", pe_file({{2, std::string(300, '\x30')}}), std::nullopt},
      {"empty content", pe_file({{2, ""}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pe_publisher_of_bytes(bytes_of(c.file)), c.want);
  }
}

TEST(PePublisher, MalformedHeadersYieldNothing) {
  const std::string good = pe_file({{2, signed_data(kSigner)}});
  // Shows that the unpatched file has a publisher, so each nullopt below is due to its one change.
  ASSERT_TRUE(pe_publisher_of_bytes(bytes_of(good)).has_value());
  // Works on a copy, so patches do not add up. The value is written little-endian in n bytes.
  auto patched = [&](size_t at, uint64_t v, int n) {
    std::string b = good;
    testing::put_le(b, at, v, n);
    return b;
  };
  struct Case {
    const char* name;
    // The offsets follow pe_file: the PE signature at 64, the directory count at 64 + 132, the
    // directories from 64 + 136, the certificate table at 512. That table is directory 4, at 4 * 8
    // = 32, so a count of 4 covers only 0 to 3 and leaves it out. Values near the top of 32 bits
    // catch sums that wrap: 0xFFFFFFF0 + 24 would become 8.
    std::string file;
  } cases[] = {
      {"shorter than the dos header", good.substr(0, 63)},
      {"no MZ", patched(0, 'Z', 1)},
      {"e_lfanew past the end", patched(60, 0xFFFFFFF0u, 4)},
      {"e_lfanew at the last bytes", patched(60, good.size() - 2, 4)},
      {"no PE signature", patched(64, 'X', 1)},
      {"unknown optional header magic", patched(64 + 24, 0x107, 2)},
      {"too few directories", patched(64 + 132, 4, 4)},
      {"table offset past the end", patched(64 + 136 + 32, 0xFFFFFFF8u, 4)},
      {"table size 0", patched(64 + 136 + 36, 0, 4)},
      {"table smaller than one header", patched(64 + 136 + 36, 7, 4)},
      {"entry length below the header", patched(512, 7, 4)},
      {"entry length past the table", patched(512, 0xFFFFFFFFu, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pe_publisher_of_bytes(bytes_of(c.file)), std::nullopt);
  }
}

TEST(PePublisher, FileCapAndLinks) {
  tervak::testing::TempDir dir;
  const std::string good = pe_file({{2, signed_data(kSigner)}});
  testing::write_file(dir / "signed.exe", good);
  EXPECT_EQ(pe_publisher(dir / "signed.exe"), "Example Signer");

  ASSERT_EQ(::symlink((dir / "signed.exe").c_str(), (dir / "link.exe").c_str()), 0);
  EXPECT_EQ(pe_publisher(dir / "link.exe"), std::nullopt) << "a final link is not followed";

  // The same signed file grown (sparsely) to one byte over the cap, and exactly to it.
  for (const auto& [extra, want] : {std::pair{uint64_t{0}, true}, std::pair{uint64_t{1}, false}}) {
    // Written again for each size, so both passes start from the same signed file.
    testing::write_file(dir / "big.exe", good);
    const int fd = ::open((dir / "big.exe").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Growing a file this way appends zeros and leaves the headers alone, so the certificate table
    // is still found where it was. Only the size can make the difference.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPeMaxFileBytes + extra)), 0);
    ::close(fd);
    // The cap is inclusive: a file of exactly kPeMaxFileBytes is read, and one byte more is
    // refused.
    EXPECT_EQ(pe_publisher(dir / "big.exe").has_value(), want) << extra;
  }
}

// The fuzzer starts from signed files, or it would explore rejections only.
TEST(PePublisher, FuzzSeedsAreSigned) {
  // Counted because an empty directory would otherwise pass without checking anything. A missing
  // one throws from the iterator, which also fails the test.
  size_t seeds = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TERVAK_SOURCE_DIR) + "/fuzz/corpus/pe")) {
    SCOPED_TRACE(entry.path().string());
    // The string from read_file lives until the end of the full expression, long enough for the
    // span into it.
    EXPECT_TRUE(pe_publisher_of_bytes(bytes_of(testing::read_file(entry.path()))).has_value());
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace tervak::ident
