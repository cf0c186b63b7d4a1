/*
 * Turns a CBOR payload into a PackageDoc, or into an invalid-input error carrying the reader's
 * text. For each map, `read_fields` gets a table of names, a mask of required fields and a
 * callback that reads the value of the field with a given index into its member. The nested
 * platform map is read the same way, from the same Reader.
 */
#include "core/package_decode.h"

#include <string_view>

#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using cbor::Decoded;
using cbor::Reader;

// A name's position here is also its case number in `decode_package` and its bit in the required
// mask, so moving or inserting a name means renumbering both. The mask sets bits 0 to 6, which
// leaves min_installed_version, not_before and not_after optional.
constexpr std::string_view kPackageFields[] = {
    "schema",     "package_id",      "version",        "agent_version",
    "platform",   "artifact_sha256", "artifact_bytes", "min_installed_version",
    "not_before", "not_after"};
// Every field up to and including artifact_bytes.
constexpr uint32_t kPackageRequired = 0b00'0111'1111;

constexpr std::string_view kPlatformFields[] = {"os", "arch"};
constexpr uint32_t kPlatformRequired = 0b11;

Decoded<> decode_platform(Reader& r, Platform& platform) {
  auto member = [&](size_t field) {
    return cbor::read_into(r, field == 0 ? platform.os : platform.arch);
  };
  return cbor::read_fields(r, "a platform map", kPlatformFields, kPlatformRequired, member);
}

Decoded<PackageDoc> decode_package(Reader& r) {
  PackageDoc doc;
  auto member = [&](size_t field) -> Decoded<> {
    switch (field) {
      case 0:
        return cbor::read_into(r, doc.schema);
      case 1:
        return cbor::read_into(r, doc.package_id);
      case 2:
        return cbor::read_into(r, doc.version);
      case 3:
        return cbor::read_into(r, doc.agent_version);
      case 4:
        return decode_platform(r, doc.platform);
      case 5:
        return r.read_fixed_bytes(doc.artifact_sha256, "32 bytes");
      case 6:
        return cbor::read_into(r, doc.artifact_bytes);
      // If this field is absent the member keeps its default of 0, which `check` treats as no
      // lower bound.
      case 7:
        return cbor::read_into(r, doc.min_installed_version);
      case 8:
        return cbor::read_into(r, doc.not_before);
      default:
        return cbor::read_into(r, doc.not_after);
    }
  };
  TERVAK_TRY(cbor::read_fields(r, "a package map", kPackageFields, kPackageRequired, member));
  return doc;
}

}  // namespace

Result<PackageDoc> decode_package(std::span<const uint8_t> payload) {
  Reader reader(payload);
  auto doc = decode_package(reader);
  if (!doc) return fail(Error(doc.error().text(), ErrorKind::kInvalidInput));
  return std::move(*doc);
}

}  // namespace tervak::core
