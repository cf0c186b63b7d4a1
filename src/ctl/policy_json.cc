/*
 * Turns policy JSON into a PolicyDoc and a PolicyDoc back into JSON. Parsing first builds a tree
 * with parse_strict_json, then walks it: Field pairs a value with its location for messages,
 * Members looks up an object's members, and take joins a lookup with a reader such as read_uint or
 * read_match and stores the result. The first error ends the parse. The writer uses the same field
 * names and match forms as the reader.
 */
#include "ctl/policy_json.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>

#include "core/cbor_reader.h"
#include "core/crypto.h"
#include "ctl/strict_json.h"

namespace tervak::ctl {

namespace {

using core::cbor::expected_names;
using core::cbor::shown;

constexpr std::string_view kPolicyFields[] = {"schema",           "policy_id", "version",
                                              "issued_at",        "not_after", "mode",
                                              "default_decision", "rules"};
constexpr std::string_view kRuleFields[] = {"id", "action", "match", "surface", "priority"};
// Order matters in this table and the next two: read_variant returns a name's position and take
// casts it to the enum of the slot. "deny" is at position 1, so it becomes the enumerator with
// value 1.
constexpr std::string_view kModes[] = {"observe", "audit", "enforce"};
constexpr std::string_view kDecisions[] = {"allow", "deny"};
constexpr std::string_view kSurfaces[] = {"exec", "write", "both"};
// Lists each match form for the message about an unknown string. The table below leaves out "any",
// which is written as a bare string and not as an object member.
constexpr std::string_view kMatchVariants[] = {"hash", "publisher", "path", "any"};
constexpr std::string_view kMatchMapVariants[] = {"hash", "publisher", "path"};

// One member's location and value while reading; errors name the location.
struct Field {
  std::string path;
  // Borrowed from the parsed tree, which must outlive the Field.
  const JsonValue& value;

  std::unexpected<Error> error(std::string what) const {
    return fail(Error(what + at_path(path), ErrorKind::kInvalidInput));
  }
  std::unexpected<Error> type_error(std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
  }
};

// The members of one object, checked against its field table: unknown names are refused,
// missing required ones reported by `require`. Duplicates never reach here (the reader
// refuses them).
class Members {
 public:
  Members(const Field& object, std::span<const std::string_view> names)
      : object_(object), names_(names) {}

  // Has to be called separately, because get ignores names it is not asked for. Without it, a
  // misspelt optional member such as "priorty" would go unnoticed and the default would stay.
  Result<void> check_names() const {
    for (const auto& [name, value] : object_.value.members) {
      if (std::ranges::find(names_, name) == names_.end()) {
        return object_.error(
            fmt::format("unknown field `{}`, expected {}", shown(name), expected_names(names_)));
      }
    }
    return {};
  }
  // The member, if present.
  std::optional<Field> get(std::string_view name) const {
    for (const auto& [n, value] : object_.value.members) {
      // The root's path is empty, so its member rules gets the path ".rules", and the id of the
      // third rule ends up as ".rules[2].id".
      if (n == name) return Field{object_.path + "." + std::string(name), value};
    }
    return std::nullopt;
  }
  Result<Field> require(std::string_view name) const {
    if (auto f = get(name)) return *f;
    return object_.error(fmt::format("missing field `{}`", name));
  }

 private:
  // Refers to the caller's Field, so a Members must not outlive it.
  const Field& object_;
  std::span<const std::string_view> names_;
};

// Judges the spelling, not the value: 1.0 and 1e3 are numbers but not integer literals, so they
// are refused rather than converted.
bool is_integer_literal(const JsonValue& v) {
  return v.kind == JsonValue::Kind::kNumber && v.text.find_first_of(".eE") == std::string::npos;
}

Result<uint64_t> read_uint(const Field& f, uint64_t max, std::string_view type_name) {
  if (!is_integer_literal(f.value)) return f.type_error(type_name);
  uint64_t value = 0;
  const std::string& t = f.value.text;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // A minus sign is refused even in -0. For a u16, 70000 parses but is over max;
  // 18446744073709551616 is one past the 64-bit range and makes from_chars report an error.
  if (t.starts_with('-') || ec != std::errc() || end != t.data() + t.size() || value > max) {
    return f.error(fmt::format("invalid value: {}, expected {}", describe(f.value), type_name));
  }
  return value;
}

Result<int64_t> read_int(const Field& f, int64_t min, int64_t max, std::string_view type_name) {
  if (!is_integer_literal(f.value)) return f.type_error(type_name);
  int64_t value = 0;
  const std::string& t = f.value.text;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The type's own range is caught by ec, the caller's narrower one by min and max: -2147483649
  // fits int64_t but is below the i32 minimum.
  if (ec != std::errc() || end != t.data() + t.size() || value < min || value > max) {
    return f.error(fmt::format("invalid value: {}, expected {}", describe(f.value), type_name));
  }
  return value;
}

Result<std::string> read_text(const Field& f) {
  if (f.value.kind != JsonValue::Kind::kString) return f.type_error("a string");
  return f.value.text;
}

// Returns the position of the string in names. The comparison is exact, so "Allow" does not match
// "allow".
Result<size_t> read_variant(const Field& f, std::span<const std::string_view> names) {
  if (f.value.kind != JsonValue::Kind::kString) {
    return f.type_error(fmt::format("a string, {}", expected_names(names)));
  }
  const auto it = std::ranges::find(names, f.value.text);
  if (it == names.end()) {
    return f.error(fmt::format("unknown variant `{}`, expected {}", shown(f.value.text),
                               expected_names(names)));
  }
  return static_cast<size_t>(it - names.begin());
}

Result<core::Sha256> read_hash(const Field& f) {
  constexpr std::string_view kExpected = "64 hexadecimal digits";
  if (f.value.kind != JsonValue::Kind::kString) return f.type_error(kExpected);
  // The length is settled before decoding: 64 digits give the 32 bytes a SHA-256 digest holds, so
  // the copy below cannot overrun it.
  if (f.value.text.size() != 64) {
    return f.error(fmt::format("invalid length {}, expected {}", f.value.text.size(), kExpected));
  }
  const auto bytes = core::hex_decode(f.value.text);
  if (!bytes) {
    return f.error(fmt::format("invalid value: {}, expected {}", describe(f.value), kExpected));
  }
  core::Sha256 digest{};
  std::ranges::copy(*bytes, digest.begin());
  return digest;
}

// Accepts the string "any", or an object whose single member names the form and holds its value,
// such as {"path": "/opt/tool"}.
Result<core::Match> read_match(const Field& f) {
  if (f.value.kind == JsonValue::Kind::kString) {
    if (f.value.text == "any") return core::MatchAny{};
    // A known form given as a bare string, such as "hash", gets a message that shows the object to
    // write, instead of being called unknown.
    if (std::ranges::find(kMatchMapVariants, f.value.text) != std::end(kMatchMapVariants)) {
      return f.error(fmt::format(
          "invalid type: string \"{}\", expected an object {{\"{}\": ...}} holding its value",
          f.value.text, f.value.text));
    }
    return f.error(fmt::format("unknown variant `{}`, expected {}", shown(f.value.text),
                               expected_names(kMatchVariants)));
  }
  if (f.value.kind != JsonValue::Kind::kObject) {
    return f.type_error("\"any\" or a one-member object");
  }
  if (f.value.members.size() != 1) {
    return f.error(
        fmt::format("invalid length {}, expected a one-member object", f.value.members.size()));
  }
  // Exactly one member is left at this point, so front() exists: an empty object was refused with
  // length 0, and one holding both hash and path with length 2.
  const auto& [variant, value] = f.value.members.front();
  const Field inner{f.path + "." + variant, value};
  if (variant == "hash") {
    TERVAK_ASSIGN_OR_RETURN(auto digest, read_hash(inner));
    return core::MatchHash{digest};
  }
  if (variant == "publisher" || variant == "path") {
    TERVAK_ASSIGN_OR_RETURN(auto text, read_text(inner));
    if (variant == "publisher") return core::MatchPublisher{std::move(text)};
    return core::MatchPath{std::move(text)};
  }
  // {"any": null} ends here too, since "any" is accepted only as a string.
  return f.error(fmt::format("unknown variant `{}`, expected {}", shown(variant),
                             expected_names(kMatchMapVariants)));
}

// Reads member `name` with `read` (a Field -> Result<T> callable) into `slot`. An absent member
// is an error when required and leaves `slot` unchanged otherwise.
template <typename T, typename Read>
Result<void> take(const Members& m, std::string_view name, bool required, T& slot, Read read) {
  std::optional<Field> f = m.get(name);
  if (!f) {
    // require repeats the lookup, which fails again, and so supplies the missing-field error.
    if (required) return std::unexpected(std::move(m.require(name).error()));
    return {};
  }
  TERVAK_ASSIGN_OR_RETURN(auto value, read(*f));
  // The cast turns a table position into an enum and narrows a wide integer, and it checks nothing
  // itself. The limits given to the reader must therefore fit the slot.
  slot = static_cast<T>(std::move(value));
  return {};
}

// The returned callable keeps a view of the table, not a copy, so the table must outlive it; those
// passed in here have static storage.
auto variant_of(std::span<const std::string_view> names) {
  return [names](const Field& f) { return read_variant(f, names); };
}

Result<core::Rule> read_rule(const Field& f) {
  if (f.value.kind != JsonValue::Kind::kObject) return f.type_error("a rule object");
  const Members m(f, kRuleFields);
  TERVAK_TRY(m.check_names());
  core::Rule rule;
  TERVAK_TRY(take(m, "id", true, rule.id, read_text));
  TERVAK_TRY(take(m, "action", true, rule.action, variant_of(kDecisions)));
  TERVAK_TRY(take(m, "match", true, rule.match, read_match));
  TERVAK_TRY(take(m, "surface", true, rule.surface, variant_of(kSurfaces)));
  // When the member is absent, the priority stays at the value core::Rule starts with.
  TERVAK_TRY(take(m, "priority", false, rule.priority, [](const Field& p) {
    return read_int(p, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    "i32");
  }));
  return rule;
}

}  // namespace

Result<core::PolicyDoc> parse_policy_json(std::string_view text, int64_t now,
                                          bool* issued_at_defaulted) {
  TERVAK_ASSIGN_OR_RETURN(auto tree, parse_strict_json(text));
  const Field top{"", tree};
  if (tree.kind != JsonValue::Kind::kObject) return top.type_error("a policy object");
  const Members m(top, kPolicyFields);
  TERVAK_TRY(m.check_names());
  // Written once the names are checked, so it may be set even though a later member fails. After
  // an earlier failure it keeps the caller's value.
  if (issued_at_defaulted != nullptr) *issued_at_defaulted = !m.get("issued_at");

  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  core::PolicyDoc doc;
  // Must come before the take of issued_at, which leaves the slot alone when the member is absent
  // and overwrites it when present.
  doc.issued_at = now;
  TERVAK_TRY(take(m, "schema", true, doc.schema, [](const Field& f) {
    return read_uint(f, std::numeric_limits<uint16_t>::max(), "u16");
  }));
  TERVAK_TRY(take(m, "policy_id", true, doc.policy_id, read_text));
  TERVAK_TRY(take(m, "version", true, doc.version, [](const Field& f) {
    return read_uint(f, std::numeric_limits<uint64_t>::max(), "u64");
  }));
  // An explicit null counts as present and is refused by read_int, unlike in not_after below.
  TERVAK_TRY(take(m, "issued_at", false, doc.issued_at,
                  [](const Field& f) { return read_int(f, kI64Min, kI64Max, "i64"); }));
  TERVAK_TRY(take(m, "not_after", false, doc.not_after,
                  [](const Field& f) -> Result<std::optional<int64_t>> {
                    // Null becomes an empty optional, which policy_to_json prints as null again.
                    if (f.value.kind == JsonValue::Kind::kNull) return std::nullopt;
                    return read_int(f, kI64Min, kI64Max, "i64 or null");
                  }));
  TERVAK_TRY(take(m, "mode", true, doc.mode, variant_of(kModes)));
  TERVAK_TRY(take(m, "default_decision", true, doc.default_decision, variant_of(kDecisions)));
  // Handled without take because each element needs its own indexed path. A missing member is no
  // error and adds no rules.
  if (auto f = m.get("rules")) {
    if (f->value.kind != JsonValue::Kind::kArray) return f->type_error("an array of rules");
    doc.rules.reserve(f->value.items.size());
    for (size_t i = 0; i < f->value.items.size(); ++i) {
      const Field rule{fmt::format("{}[{}]", f->path, i), f->value.items[i]};
      TERVAK_ASSIGN_OR_RETURN(auto r, read_rule(rule));
      doc.rules.push_back(std::move(r));
    }
  }
  return doc;
}

std::string policy_to_json(const core::PolicyDoc& doc) {
  using nlohmann::ordered_json;
  ordered_json out;
  out["schema"] = doc.schema;
  out["policy_id"] = doc.policy_id;
  out["version"] = doc.version;
  out["issued_at"] = doc.issued_at;
  out["not_after"] = doc.not_after ? ordered_json(*doc.not_after) : ordered_json(nullptr);
  out["mode"] = core::serialized_name(doc.mode);
  out["default_decision"] = core::serialized_name(doc.default_decision);
  ordered_json rules = ordered_json::array();
  for (const core::Rule& r : doc.rules) {
    ordered_json rule;
    rule["id"] = r.id;
    rule["action"] = core::serialized_name(r.action);
    if (const auto* h = std::get_if<core::MatchHash>(&r.match)) {
      // The doubled braces make nlohmann build an object with one member; single braces would give
      // an array of two strings.
      rule["match"] = {{"hash", core::hex_encode(h->digest)}};
    } else if (const auto* p = std::get_if<core::MatchPublisher>(&r.match)) {
      rule["match"] = {{"publisher", p->publisher}};
    } else if (const auto* g = std::get_if<core::MatchPath>(&r.match)) {
      rule["match"] = {{"path", g->pattern}};
    } else {
      // Whatever did not match above is written as "any", so a new match type needs its own branch
      // or it would be printed as one that matches anything.
      rule["match"] = "any";
    }
    rule["surface"] = core::serialized_name(r.surface);
    // Written even when it holds the default, so the printed rule shows the value in effect.
    rule["priority"] = r.priority;
    rules.push_back(std::move(rule));
  }
  out["rules"] = std::move(rules);
  // Text decoded from a payload is valid UTF-8; replacing keeps printing total regardless.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tervak::ctl
