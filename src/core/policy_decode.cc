/*
 * Turns a CBOR payload into a PolicyDoc in one pass over a single Reader. The decoders nest as the
 * data does: policy, rules array, rule, match, each filling an object its caller owns.
 * `read_fields` drives the maps from a name table and a required mask, and calls back with the
 * index of the field to read. The first failure travels straight up, the partly filled document is
 * dropped, and the caller gets the reader's text as an invalid-input error.
 */
#include "core/policy_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using cbor::Decoded;
using cbor::Reader;

// A name's position is both its case number in `decode_policy` and its bit in the required mask.
// The two clear bits of 0b0110'1111 are 4, not_after, and 7, rules; without them a document has no
// expiry and an empty rule list.
constexpr std::string_view kPolicyFields[] = {"schema",           "policy_id", "version",
                                              "issued_at",        "not_after", "mode",
                                              "default_decision", "rules"};
// schema, policy_id, version, issued_at, mode, default_decision
constexpr uint32_t kPolicyRequired = 0b0110'1111;

// Positions match the cases in `decode_rule`. Bit 4, priority, is not required, and a rule without
// it keeps priority 0.
constexpr std::string_view kRuleFields[] = {"id", "action", "match", "surface", "priority"};
// id, action, match, surface
constexpr uint32_t kRuleRequired = 0b0'1111;

// In the order of the enumerations' values.
constexpr std::string_view kDecisions[] = {"allow", "deny"};
constexpr std::string_view kSurfaces[] = {"exec", "write", "both"};

constexpr std::string_view kMatchVariants[] = {"hash", "publisher", "path", "any"};
// The variants that carry a value. "any" is left out, so a one-entry map keyed "any" is refused as
// an unknown variant.
constexpr std::string_view kMatchMapVariants[] = {"hash", "publisher", "path"};

// The smallest encoding of a rule map with its four required entries is 40 bytes; reserving no
// more rules than the input could hold keeps a hostile count from allocating.
constexpr size_t kMinRuleBytes = 40;

// Accepts two shapes, the bare text "any" or a map of one entry whose key names the variant, and
// picks between them by peeking at the next item's type.
Decoded<> decode_match(Reader& r, Match& match) {
  TERVAK_ASSIGN_OR_RETURN(auto type, r.peek_type());
  if (type == cbor::Type::kText) {
    std::string scratch;
    TERVAK_ASSIGN_OR_RETURN(auto text, r.read_text_view(scratch, "a match"));
    const std::string_view name = text;
    if (name == "any") {
      match = MatchAny{};
      return {};
    }
    // A known name given as bare text, such as "hash", lacks its value; it gets a message of its
    // own instead of being called unknown.
    if (std::ranges::find(kMatchMapVariants, name) != std::end(kMatchMapVariants)) {
      return std::unexpected(r.error(fmt::format(
          "invalid type: unit variant `{}`, expected a one-entry map holding its value", name)));
    }
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected {}", cbor::shown(name),
                            cbor::expected_names(kMatchVariants))));
  }
  if (type != cbor::Type::kMap) {
    return std::unexpected(r.type_error(type, "a match (`any` or a one-entry map)"));
  }
  TERVAK_ASSIGN_OR_RETURN(auto map, r.enter_map("a match"));
  // An indefinite-length map declares no entry count, so it is refused before `remaining` is
  // compared with 1.
  if (map.indefinite) {
    return std::unexpected(
        r.error("invalid type: indefinite-length map, expected a one-entry map"));
  }
  if (map.remaining != 1) {
    return std::unexpected(
        r.error(fmt::format("invalid length {}, expected a one-entry map", map.remaining)));
  }
  // The count check above guarantees an entry, so the key can be dereferenced without a test.
  TERVAK_ASSIGN_OR_RETURN(auto key, r.next_key(map));
  const std::string_view variant = *key;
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
  TERVAK_TRY(r.next_key(map));  // closes the map: it had exactly one entry
  return {};
}

Decoded<> decode_rule(Reader& r, Rule& rule) {
  auto member = [&](size_t field) -> Decoded<> {
    switch (field) {
      case 0:
        return cbor::read_into(r, rule.id);
      case 1:
        return cbor::read_variant(r, kDecisions, rule.action);
      case 2:
        return decode_match(r, rule.match);
      case 3:
        return cbor::read_variant(r, kSurfaces, rule.surface);
      default:
        return cbor::read_into(r, rule.priority);
    }
  };
  return cbor::read_fields(r, "a rule map", kRuleFields, kRuleRequired, member);
}

Decoded<> decode_rules(Reader& r, std::vector<Rule>& rules) {
  TERVAK_ASSIGN_OR_RETURN(auto array, r.enter_array("an array of rules"));
  rules.clear();
  if (!array.indefinite) {
    // Caps the declared count by what the unread input could hold: with 4000 bytes left, a count
    // of one million reserves room for 100 rules. This sets capacity only; the loop below decides
    // how many rules are added.
    rules.reserve(std::min<uint64_t>(array.remaining, (r.remaining()) / kMinRuleBytes));
  }
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(auto more, r.next_element(array));
    if (!more) return {};
    // Decodes in place. The reference from `emplace_back` stays valid because the vector does not
    // grow again until `decode_rule` has returned.
    TERVAK_TRY(decode_rule(r, rules.emplace_back()));
  }
}

Decoded<PolicyDoc> decode_policy(Reader& r) {
  PolicyDoc doc;
  auto member = [&](size_t field) -> Decoded<> {
    switch (field) {
      case 0:
        return cbor::read_into(r, doc.schema);
      case 1:
        return cbor::read_into(r, doc.policy_id);
      case 2:
        return cbor::read_into(r, doc.version);
      case 3:
        return cbor::read_into(r, doc.issued_at);
      case 4:
        return cbor::read_into(r, doc.not_after);
      case 5:
        return cbor::read_variant(r, kModeWireNames, doc.mode);
      case 6:
        return cbor::read_variant(r, kDecisions, doc.default_decision);
      default:
        return decode_rules(r, doc.rules);
    }
  };
  TERVAK_TRY(cbor::read_fields(r, "a policy map", kPolicyFields, kPolicyRequired, member));
  return doc;
}

}  // namespace

Result<PolicyDoc> decode_policy(std::span<const uint8_t> payload) {
  Reader reader(payload);
  auto doc = decode_policy(reader);
  if (!doc) return fail(Error(doc.error().text(), ErrorKind::kInvalidInput));
  return std::move(*doc);
}

}  // namespace tervak::core
