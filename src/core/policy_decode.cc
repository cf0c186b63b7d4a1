#include "core/policy_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using cbor::Decoded;
using cbor::FieldSet;
using cbor::Reader;

constexpr std::string_view kPolicyFields[] = {"schema",           "policy_id", "version",
                                              "issued_at",        "not_after", "mode",
                                              "default_decision", "rules"};
// schema, policy_id, version, issued_at, mode, default_decision
constexpr uint32_t kPolicyRequired = 0b0110'1111;

constexpr std::string_view kRuleFields[] = {"id", "action", "match", "surface", "priority"};
// id, action, match, surface
constexpr uint32_t kRuleRequired = 0b0'1111;

// In the order of the enumerations' values.
constexpr std::string_view kModes[] = {"observe", "audit", "enforce"};
constexpr std::string_view kDecisions[] = {"allow", "deny"};
constexpr std::string_view kSurfaces[] = {"exec", "write", "both"};

constexpr std::string_view kMatchVariants[] = {"hash", "publisher", "path", "any"};
constexpr std::string_view kMatchMapVariants[] = {"hash", "publisher", "path"};

// The smallest encoding of a rule map with its four required entries is 40 bytes; reserving no
// more rules than the input could hold keeps a hostile count from allocating.
constexpr size_t kMinRuleBytes = 40;

Decoded<Match> decode_match(Reader& r) {
  auto type = r.peek_type();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == cbor::Type::kText) {
    std::string scratch;
    auto text = r.read_text_view(scratch, "a match");
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string_view name = *text;
    if (name == "any") return MatchAny{};
    if (std::ranges::find(kMatchMapVariants, name) != std::end(kMatchMapVariants)) {
      return std::unexpected(r.error(fmt::format(
          "invalid type: unit variant `{}`, expected a one-entry map holding its value", name)));
    }
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected {}", cbor::shown(name),
                            cbor::expected_names(kMatchVariants))));
  }
  if (*type != cbor::Type::kMap) {
    return std::unexpected(r.type_error(*type, "a match (`any` or a one-entry map)"));
  }
  auto map = r.enter_map("a match");
  if (!map) return std::unexpected(std::move(map.error()));
  if (map->indefinite) {
    return std::unexpected(
        r.error("invalid type: indefinite-length map, expected a one-entry map"));
  }
  if (map->remaining != 1) {
    return std::unexpected(
        r.error(fmt::format("invalid length {}, expected a one-entry map", map->remaining)));
  }
  auto key = r.next_key(*map);
  if (!key) return std::unexpected(std::move(key.error()));
  Match match;
  const std::string_view variant = **key;
  if (variant == "hash") {
    r.field(kMatchMapVariants[0]);
    Sha256 digest;
    TERVAK_TRY(r.read_fixed_bytes(digest, "32 bytes"));
    match = MatchHash{digest};
  } else if (variant == "publisher") {
    r.field(kMatchMapVariants[1]);
    MatchPublisher p;
    TERVAK_TRY(r.read_text(p.publisher, "a text string"));
    match = std::move(p);
  } else if (variant == "path") {
    r.field(kMatchMapVariants[2]);
    MatchPath p;
    TERVAK_TRY(r.read_text(p.pattern, "a text string"));
    match = std::move(p);
  } else {
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected {}", cbor::shown(variant),
                            cbor::expected_names(kMatchMapVariants))));
  }
  auto end = r.next_key(*map);  // closes the map: it had exactly one entry
  if (!end) return std::unexpected(std::move(end.error()));
  return match;
}

Decoded<> decode_rule(Reader& r, Rule& rule) {
  auto map = r.enter_map("a rule map");
  if (!map) return std::unexpected(std::move(map.error()));
  FieldSet fields(kRuleFields);
  for (;;) {
    auto key = r.next_key(*map);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto index = fields.claim(r, **key);
    if (!index) return std::unexpected(std::move(index.error()));
    switch (*index) {
      case 0:
        TERVAK_TRY(r.read_text(rule.id, "a text string"));
        break;
      case 1: {
        auto v = cbor::read_variant(r, kDecisions);
        if (!v) return std::unexpected(std::move(v.error()));
        rule.action = static_cast<Decision>(*v);
        break;
      }
      case 2: {
        auto m = decode_match(r);
        if (!m) return std::unexpected(std::move(m.error()));
        rule.match = std::move(*m);
        break;
      }
      case 3: {
        auto v = cbor::read_variant(r, kSurfaces);
        if (!v) return std::unexpected(std::move(v.error()));
        rule.surface = static_cast<Surface>(*v);
        break;
      }
      default: {
        auto v = r.read_int(std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max(), "i32");
        if (!v) return std::unexpected(std::move(v.error()));
        rule.priority = static_cast<int32_t>(*v);
        break;
      }
    }
  }
  return fields.require(r, kRuleRequired);
}

Decoded<> decode_rules(Reader& r, std::vector<Rule>& rules) {
  auto array = r.enter_array("an array of rules");
  if (!array) return std::unexpected(std::move(array.error()));
  rules.clear();
  if (!array->indefinite) {
    rules.reserve(std::min<uint64_t>(array->remaining, (r.remaining()) / kMinRuleBytes));
  }
  for (;;) {
    auto more = r.next_element(*array);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    TERVAK_TRY(decode_rule(r, rules.emplace_back()));
  }
}

Decoded<PolicyDoc> decode(Reader& r) {
  auto map = r.enter_map("a policy map");
  if (!map) return std::unexpected(std::move(map.error()));
  PolicyDoc doc;
  FieldSet fields(kPolicyFields);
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
        TERVAK_TRY(r.read_text(doc.policy_id, "a text string"));
        break;
      case 2: {
        auto v = r.read_uint(std::numeric_limits<uint64_t>::max(), "u64");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.version = *v;
        break;
      }
      case 3: {
        auto v = r.read_int(std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), "i64");
        if (!v) return std::unexpected(std::move(v.error()));
        doc.issued_at = *v;
        break;
      }
      case 4: {
        auto v = cbor::read_nullable_i64(r);
        if (!v) return std::unexpected(std::move(v.error()));
        doc.not_after = *v;
        break;
      }
      case 5: {
        auto v = cbor::read_variant(r, kModes);
        if (!v) return std::unexpected(std::move(v.error()));
        doc.mode = static_cast<Mode>(*v);
        break;
      }
      case 6: {
        auto v = cbor::read_variant(r, kDecisions);
        if (!v) return std::unexpected(std::move(v.error()));
        doc.default_decision = static_cast<Decision>(*v);
        break;
      }
      default:
        TERVAK_TRY(decode_rules(r, doc.rules));
        break;
    }
  }
  TERVAK_TRY(fields.require(r, kPolicyRequired));
  return doc;
}

}  // namespace

Result<PolicyDoc> decode_policy(std::span<const uint8_t> payload) {
  Reader reader(payload);
  auto doc = decode(reader);
  if (!doc) return fail(Error(doc.error().text(), ErrorKind::kInvalidInput));
  return std::move(*doc);
}

}  // namespace tervak::core
