#include "core/package_decode.h"

#include <limits>
#include <string_view>

#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using cbor::Decoded;
using cbor::FieldSet;
using cbor::Reader;

constexpr std::string_view kPackageFields[] = {
    "schema",     "package_id",      "version",        "agent_version",
    "platform",   "artifact_sha256", "artifact_bytes", "min_installed_version",
    "not_before", "not_after"};
// Every field up to and including artifact_bytes.
constexpr uint32_t kPackageRequired = 0b00'0111'1111;

constexpr std::string_view kPlatformFields[] = {"os", "arch"};
constexpr uint32_t kPlatformRequired = 0b11;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

Decoded<> decode_platform(Reader& r, Platform& platform) {
  auto map = r.enter_map("a platform map");
  if (!map) return std::unexpected(std::move(map.error()));
  FieldSet fields(kPlatformFields);
  for (;;) {
    auto key = r.next_key(*map);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto index = fields.claim(r, **key);
    if (!index) return std::unexpected(std::move(index.error()));
    TERVAK_TRY(r.read_text(*index == 0 ? platform.os : platform.arch, "a text string"));
  }
  return fields.require(r, kPlatformRequired);
}

Decoded<PackageDoc> decode(Reader& r) {
  auto map = r.enter_map("a package map");
  if (!map) return std::unexpected(std::move(map.error()));
  PackageDoc doc;
  FieldSet fields(kPackageFields);
  for (;;) {
    auto key = r.next_key(*map);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto index = fields.claim(r, **key);
    if (!index) return std::unexpected(std::move(index.error()));
    switch (*index) {
      case 0: {
        auto v = r.read_uint(std::numeric_limits<uint16_t>::max(), "u16");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.schema = static_cast<uint16_t>(*v);
        break;
      }
      case 1:
        TERVAK_TRY(r.read_text(doc.package_id, "a text string"));
        break;
      case 2: {
        auto v = r.read_uint(kU64Max, "u64");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.version = *v;
        break;
      }
      case 3:
        TERVAK_TRY(r.read_text(doc.agent_version, "a text string"));
        break;
      case 4:
        TERVAK_TRY(decode_platform(r, doc.platform));
        break;
      case 5:
        TERVAK_TRY(r.read_fixed_bytes(doc.artifact_sha256, "32 bytes"));
        break;
      case 6: {
        auto v = r.read_uint(kU64Max, "u64");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.artifact_bytes = *v;
        break;
      }
      case 7: {
        auto v = r.read_uint(kU64Max, "u64");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.min_installed_version = *v;
        break;
      }
      case 8: {
        auto v = cbor::read_nullable_i64(r);
        if (!v) return std::unexpected(std::move(v.error()));
        doc.not_before = *v;
        break;
      }
      default: {
        auto v = cbor::read_nullable_i64(r);
        if (!v) return std::unexpected(std::move(v.error()));
        doc.not_after = *v;
        break;
      }
    }
  }
  TERVAK_TRY(fields.require(r, kPackageRequired));
  return doc;
}

}  // namespace

Result<PackageDoc> decode_package(std::span<const uint8_t> payload) {
  Reader reader(payload);
  auto doc = decode(reader);
  if (!doc) return fail(Error(doc.error().text(), ErrorKind::kInvalidInput));
  return std::move(*doc);
}

}  // namespace tervak::core
