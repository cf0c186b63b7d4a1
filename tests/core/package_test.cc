/*
 * Decodes package descriptors written item by item with CborWriter and compares the whole document
 * or the whole error text, then runs the update check on decoded values built by hand.
 * descriptor() and base_package() are two forms of the same package, one as bytes and one as a
 * value, so a change to a field in one has to be made in the other. The update check cases fix the
 * limits of each condition and also which rejection wins when several apply.
 */
#include "core/package.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/crypto.h"
#include "core/package_decode.h"
#include "core/policy_encode.h"
#include "support/cbor_writer.h"

namespace tervak::core {
namespace {

using testing::CborWriter;

// The seven required entries followed by `extra` entries written by `more`; the platform map
// is written by `platform` when given.
std::vector<uint8_t> descriptor(int extra, const std::function<void(CborWriter&)>& more = {},
                                const std::function<void(CborWriter&)>& platform = {}) {
  CborWriter w;
  // The head states the number of entries before they are written, so `extra` must equal the
  // number of pairs that `more` adds. Two window fields, for example, need `extra` at 2 and give a
  // head of 9.
  w.map(7 + extra);
  w.text("schema").uint(1);
  w.text("package_id").text("agent");
  w.text("version").uint(4);
  w.text("agent_version").text("1.0.0");
  w.text("platform");
  // An empty std::function tests false, so callers that leave out `platform` get the default map,
  // and those that pass one replace the whole value, whatever its type.
  if (platform) {
    platform(w);
  } else {
    w.map(2).text("os").text("linux").text("arch").text("x86_64");
  }
  w.text("artifact_sha256").bytes(std::vector<uint8_t>(32, 0xab));
  w.text("artifact_bytes").uint(1000);
  if (more) more(w);
  return w.take();
}

// The value descriptor(0) should decode to. Fields not set here keep their defaults, so comparing
// against it also checks what the decoder leaves behind for absent optional fields.
PackageDoc base_package() {
  PackageDoc d;
  d.package_id = "agent";
  d.version = 4;
  d.agent_version = "1.0.0";
  d.platform = Platform{"linux", "x86_64"};
  d.artifact_sha256.fill(0xab);
  d.artifact_bytes = 1000;
  return d;
}

TEST(HostPlatform, IsTheBuildTarget) {
  EXPECT_EQ(host_platform(), (Platform{kBuildOs, kBuildArch}));
#if defined(__linux__) && defined(__x86_64__)
  // The comparison above would hold for any spelling the build constants use; this one pins the
  // actual strings on one target.
  EXPECT_EQ(host_platform(), (Platform{"linux", "x86_64"}));
#endif
}

TEST(DecodePackage, DefaultsAndOptionalForms) {
  PackageDoc windowed = base_package();
  windowed.min_installed_version = 2;
  // A negative time shows that the window fields are signed.
  windowed.not_before = -10;
  windowed.not_after = 2000000000;
  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    PackageDoc want;
  } cases[] = {
      {"required fields only", descriptor(0), base_package()},
      {"nulls and undefined for the window",
       descriptor(2, [](CborWriter& w) {
         // Null and undefined both stand for an absent bound here. min_installed_version is
         // stricter: the rejection table below expects null to fail for it.
         w.text("not_before").null().text("not_after").undefined();
       }),
       base_package()},
      {"every field",
       descriptor(3,
                  [](CborWriter& w) {
                    w.text("min_installed_version").uint(2).text("not_before").int64(-10)
                        .text("not_after").uint(2000000000);
                  }),
       windowed},
      {"digest as integers, platform keys as bytes in another order",
       [] {
         CborWriter w;
         // The indefinite platform map has no count and ends at brk(). Its keys are byte strings
         // with arch before os, so neither key type nor key order may matter.
         w.map(7).text("schema").uint(1).text("package_id").text("agent").text("version")
             .uint(4).text("agent_version").text("1.0.0").text("platform").map_indef()
             .bytes("arch").text("x86_64").bytes("os").text("linux").brk()
             .text("artifact_sha256").byte_array(std::vector<uint8_t>(32, 0xab))
             .text("artifact_bytes").uint(1000);
         return w.take();
       }(),
       base_package()},
      {"canonical encoding", encode_package(windowed), windowed},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_package(c.input);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, c.want);
  }
  // The inner decode result is used without a check because the last table row has just decoded
  // the same bytes; a failure there would have left the test.
  EXPECT_EQ(encode_package(*decode_package(encode_package(windowed))), encode_package(windowed));
}

// Several inputs are maps with one entry, yet the error concerns that entry and not the fields
// left out: a bad value is reported as it is read, before absent fields are looked for. negint(0)
// is the integer -1, since CBOR stores a negative number as -1 - n.
TEST(DecodePackage, Rejections) {
  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* want;
  } cases[] = {
      {"an eleventh key", descriptor(1, [](CborWriter& w) { w.text("channel").text("beta"); }),
       "unknown field `channel`, expected one of `schema`, `package_id`, `version`, "
       "`agent_version`, `platform`, `artifact_sha256`, `artifact_bytes`, "
       "`min_installed_version`, `not_before`, `not_after`"},
      {"a key twice", descriptor(1, [](CborWriter& w) { w.text("version").uint(5); }),
       "duplicate field `version`"},
      {"missing artifact_bytes",
       CborWriter().map(1).text("schema").uint(1).take(), "missing field `package_id`"},
      {"digest of 31 bytes",
       CborWriter().map(1).text("artifact_sha256").bytes(std::vector<uint8_t>(31)).take(),
       "invalid length 31, expected 32 bytes at artifact_sha256"},
      {"platform without arch",
       descriptor(0, {}, [](CborWriter& w) { w.map(1).text("os").text("linux"); }),
       "missing field `arch` at platform"},
      {"platform with a third key",
       descriptor(0, {},
                  [](CborWriter& w) {
                    w.map(3).text("os").text("linux").text("arch").text("x86_64").text("abi")
                        .text("gnu");
                  }),
       "unknown field `abi`, expected `os` or `arch` at platform"},
      {"platform as text", descriptor(0, {}, [](CborWriter& w) { w.text("linux"); }),
       "invalid type: text string, expected a platform map at platform"},
      {"negative size", CborWriter().map(1).text("artifact_bytes").negint(0).take(),
       "invalid value: integer -1, expected u64 at artifact_bytes"},
      {"null minimum", CborWriter().map(1).text("min_installed_version").null().take(),
       "invalid type: null, expected u64 at min_installed_version"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_package(c.input);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

// The order is platform, artifact, minimum version, window. Rows with two faults prove it:
// installed 4 at time 99 breaks both the minimum of 5 and the start of 100, and the minimum is
// what gets reported.
TEST(UpdateCheck, ChecksInOrder) {
  PackageDoc d = base_package();
  // The host's own platform lets the later conditions be reached on whichever target the test is
  // built for.
  d.platform = host_platform();
  d.min_installed_version = 5;
  d.not_before = 100;
  d.not_after = 200;
  PackageDoc foreign = d;
  foreign.platform.os = "macos";
  PackageDoc other_arch = d;
  other_arch.platform.arch = "aarch64";
  PackageDoc open = base_package();
  open.platform = host_platform();
  const Sha256 digest = d.artifact_sha256;
  Sha256 wrong = digest;
  // Flips one bit of the last byte, 0xab to 0xaa, so a comparison that stopped short of 32 bytes
  // would accept it.
  wrong[31] ^= 1;
  struct Case {
    const char* name;
    const PackageDoc* doc;
    uint64_t size;
    Sha256 sha;
    uint64_t installed;
    int64_t now;
    const char* want;  // empty: staged
  } cases[] = {
      {"all good", &d, 1000, digest, 5, 150, ""},
      {"window edges inclusive (start)", &d, 1000, digest, 5, 100, ""},
      {"window edges inclusive (end)", &d, 1000, digest, 5, 200, ""},
      {"no window and no minimum", &open, 1000, digest, 0, -5, ""},
      {"platform first, even with a bad artifact", &foreign, 1, wrong, 0, 0,
       "package is for a different platform"},
      {"architecture", &other_arch, 1000, digest, 5, 150, "package is for a different platform"},
      {"one byte longer", &d, 1001, digest, 5, 150,
       "on-disk artifact does not match the signed hash/size"},
      {"other digest", &d, 1000, wrong, 5, 150,
       "on-disk artifact does not match the signed hash/size"},
      {"artifact before minimum", &d, 999, digest, 4, 150,
       "on-disk artifact does not match the signed hash/size"},
      {"below minimum", &d, 1000, digest, 4, 150,
       "installed v4 is below the package's minimum v5 for this upgrade"},
      {"minimum before window", &d, 1000, digest, 4, 99,
       "installed v4 is below the package's minimum v5 for this upgrade"},
      {"not yet valid", &d, 1000, digest, 5, 99, "package is not yet valid"},
      {"expired", &d, 1000, digest, 5, 201, "package validity window has passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(*c.doc, c.size, c.sha, c.installed, c.now);
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.want);
      // The rejection can be shown directly or turned into a general error, and both must carry
      // the same text.
      EXPECT_EQ(r.error().to_error().message(), c.want);
    }
  }
  auto below = check(d, 1000, digest, 4, 150);
  ASSERT_FALSE(below);
  // Equality covers the numbers as well as the kind of rejection: installed version first, then
  // the minimum.
  EXPECT_EQ(below.error(), UpdateReject::below_minimum(4, 5));
}

}  // namespace
}  // namespace tervak::core
