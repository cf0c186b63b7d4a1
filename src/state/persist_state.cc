/*
 * Turns the state file's JSON text into a PersistState and back. parse_persist_state feeds
 * StateReader, whose handlers fill one PersistState as the parser reports tokens: where_ tells
 * which container is open, field_ which member a value belongs to, and skip_depth_ how deep inside
 * an ignored member the parser is. The first fault records a message and stops the parse, so a
 * half-filled state is not returned. to_json builds the text by hand, with put_string,
 * put_member_name and put_map fixing the layout.
 */
#include "state/persist_state.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json_error.h"

namespace tervak::state {

namespace {

// Member order of the object form, which is also the element order of the array form.
enum class Field { kVersions, kSigners, kUnattributed, kFormat, kTimeFloor, kLogHwm, kUnknown };
// The order must match Field: field_of casts an index to a Field, name_of indexes by one, and the
// array form casts positions.
constexpr std::array<std::string_view, 6> kFieldNames = {"versions", "signers",    "unattributed",
                                                         "format",   "time_floor", "log_hwm"};
constexpr size_t kArrayLength = kFieldNames.size();

Field field_of(std::string_view name) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return Field::kUnknown;
}

// Must not be given kUnknown, whose value 6 lies past the end of the table; the handlers accept or
// skip unknown members before they build a message.
std::string_view name_of(Field f) { return kFieldNames[static_cast<size_t>(f)]; }

// Event handler for nlohmann's SAX parser, which is iterative, so deep nesting in an ignored
// member costs memory but no stack. Every handler returns false to stop at the first fault,
// leaving the message in error().
class StateReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  // The parser reports negative integers here and the others to number_unsigned, so time_floor is
  // the only known field that can take the value: -5 for `format` ends in wrong_type.
  bool number_integer(json::number_integer_t v) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::kTop) return scalar(fmt::format("integer `{}`", v));
    if (!begin_value()) return false;
    if (where_ != Where::kMap) {
      if (field_ == Field::kTimeFloor) {
        state_.time_floor = v;
        return value_done();
      }
      if (field_ == Field::kUnknown) return value_done();
    }
    return wrong_type(fmt::format("integer `{}`", v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::kTop) return scalar(fmt::format("integer `{}`", v));
    if (!begin_value()) return false;
    if (where_ == Where::kMap) {
      // key() has already refused a repeated key, so emplace always inserts. The moved-from
      // map_key_ is assigned again by the next key.
      map_->emplace(std::move(map_key_), v);
      return true;
    }
    switch (field_) {
      case Field::kFormat:
        // Checked before the narrowing cast, which would turn 256 into format 0.
        if (v > std::numeric_limits<uint8_t>::max()) return out_of_range(v, "u8");
        state_.format = static_cast<uint8_t>(v);
        return value_done();
      case Field::kTimeFloor:
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return out_of_range(v, "i64");
        }
        state_.time_floor = static_cast<int64_t>(v);
        return value_done();
      case Field::kLogHwm:
        state_.log_hwm = v;
        return value_done();
      case Field::kUnknown:
        return value_done();
      default:
        return wrong_type(fmt::format("integer `{}`", v));
    }
  }
  // An integer too large for 64 bits also arrives here, because the parser falls back to a float;
  // a known field then refuses it instead of storing a rounded value.
  bool number_float(json::number_float_t, const std::string& text) {
    return scalar(fmt::format("number `{}`", text));
  }
  bool string(std::string&) { return scalar("string"); }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (where_ == Where::kTop) {
      where_ = Where::kObject;
      return true;
    }
    if (!begin_value()) return false;
    if (where_ == Where::kMap) return wrong_type("map");
    switch (field_) {
      case Field::kVersions:
        return enter_map(state_.versions);
      case Field::kSigners:
        return enter_map(state_.signers);
      case Field::kUnattributed:
        return enter_map(state_.unattributed);
      case Field::kUnknown:
        // Depth 1 stands for this container itself. For an unknown member holding {"a":[1]} the
        // depth goes 1, 2, 1, 0, and only the return to 0 completes the value.
        skip_depth_ = 1;
        return true;
      default:
        return wrong_type("map");
    }
  }
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::kMap) {
      // Tested before the value arrives, since emplace would silently keep the first of two
      // floors.
      if (map_->contains(k)) {
        return fault(fmt::format("duplicate key `{}` in `{}`", k, name_of(field_)));
      }
      map_key_ = std::move(k);
      return true;
    }
    // Unknown names are remembered as well, so an ignored member given twice is also a fault.
    if (!seen_.insert(k).second) return fault(fmt::format("duplicate field `{}`", k));
    field_ = field_of(k);
    return true;
  }
  bool end_object() {
    if (skip_depth_ > 0) return end_skipped();
    if (where_ == Where::kMap) {
      // Restored before value_done, which advances index_ only when the container around the map
      // is the array form.
      where_ = map_parent_;
      map_ = nullptr;
      return value_done();
    }
    // The object form requires no member: `{}` yields a state with every field at its default.
    where_ = Where::kDone;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (where_ == Where::kTop) {
      where_ = Where::kArray;
      return true;
    }
    if (!begin_value()) return false;
    if (field_ == Field::kUnknown && where_ == Where::kObject) {
      skip_depth_ = 1;
      return true;
    }
    return wrong_type("sequence");
  }
  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    // Catches arrays that are too short, such as `[{},{}]` with index_ 2; a seventh element has
    // already failed in begin_value.
    if (index_ != kArrayLength) {
      return fault(
          fmt::format("invalid length {}, expected an array of {} elements", index_, kArrayLength));
    }
    where_ = Where::kDone;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fault(std::string(core::json_error_cause(ex.what())));
  }

  PersistState& state() { return state_; }
  const std::string& error() const { return error_; }

 private:
  enum class Where { kTop, kObject, kArray, kMap, kDone };

  // A value is about to be read in the current container. In the array form the field is the
  // element's position.
  bool begin_value() {
    if (where_ == Where::kArray) {
      if (index_ >= kArrayLength) {
        return fault(fmt::format("invalid length, expected an array of {} elements", kArrayLength));
      }
      field_ = static_cast<Field>(index_);
    }
    return true;
  }
  // Called once per completed top-level value. Entries inside a map do not call it, so a whole map
  // counts as one array element, when it closes.
  bool value_done() {
    if (where_ == Where::kArray) ++index_;
    return true;
  }
  bool enter_map(FloorMap& m) {
    map_parent_ = where_;
    where_ = Where::kMap;
    map_ = &m;
    return true;
  }
  bool end_skipped() {
    if (--skip_depth_ == 0) return value_done();
    return true;
  }
  // Takes the values that no known field accepts. They pass only inside a skipped container or as
  // the value of an unknown member; at the top level or in a map they are faults.
  bool scalar(std::string_view found) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::kTop)
      return fault(fmt::format("invalid type: {}, expected a state object", found));
    if (!begin_value()) return false;
    if (where_ != Where::kMap && field_ == Field::kUnknown) return value_done();
    return wrong_type(found);
  }
  bool wrong_type(std::string_view found) {
    if (where_ == Where::kMap) {
      return fault(fmt::format("invalid type: {}, expected u64 for `{}` in `{}`", found, map_key_,
                               name_of(field_)));
    }
    return fault(fmt::format("invalid type: {}, expected {} for `{}`", found, expected(field_),
                             name_of(field_)));
  }
  bool out_of_range(uint64_t v, std::string_view type) {
    return fault(
        fmt::format("invalid value: integer `{}`, expected {} for `{}`", v, type, name_of(field_)));
  }
  static std::string_view expected(Field f) {
    switch (f) {
      case Field::kFormat:
        return "u8";
      case Field::kTimeFloor:
        return "i64";
      case Field::kLogHwm:
        return "u64";
      default:
        return "a map";
    }
  }
  bool fault(std::string message) {
    // The first message wins, so a later report cannot hide the original cause.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  PersistState state_;
  Where where_ = Where::kTop;
  Where map_parent_ = Where::kTop;
  Field field_ = Field::kUnknown;
  size_t index_ = 0;    // next element of the array form
  int skip_depth_ = 0;  // open containers inside an ignored member
  // Points into state_ and is set only while where_ is kMap; end_object clears it.
  FloorMap* map_ = nullptr;
  std::string map_key_;
  std::set<std::string, std::less<>> seen_;
  std::string error_;
};

// Escapes as the pretty writer of the original format did: quote, backslash and the control
// characters; everything else (non-ASCII included) verbatim.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Iterating as unsigned char matters: where char is signed, a UTF-8 byte such as 0xc3 would be
  // negative, pass the `< 0x20` test and index kHex out of bounds.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_member_name(std::string& out, std::string_view name) {
  out += "  ";
  put_string(out, name);
  out += ": ";
}

void put_map(std::string& out, const FloorMap& m) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    // The separator precedes each entry, so no comma follows the last one.
    out += first ? "\n    " : ",\n    ";
    first = false;
    put_string(out, k);
    out += ": ";
    out += fmt::to_string(v);
  }
  out += "\n  }";
}

}  // namespace

Result<PersistState> parse_persist_state(std::string_view text) {
  StateReader reader;
  const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // A parse can fail without a recorded message, hence the fallback text.
  if (!ok || !reader.error().empty()) {
    return fail(ErrorKind::kInvalidData, "{}",
                reader.error().empty() ? std::string("malformed JSON") : reader.error());
  }
  return std::move(reader.state());
}

std::string to_json(const PersistState& state) {
  std::string out = "{\n";
  put_member_name(out, "versions");
  put_map(out, state.versions);
  out += ",\n";
  // Leaving out an empty map loses nothing, because the reader's default for an absent member is
  // an empty map too.
  if (!state.signers.empty()) {
    put_member_name(out, "signers");
    put_map(out, state.signers);
    out += ",\n";
  }
  if (!state.unattributed.empty()) {
    put_member_name(out, "unattributed");
    put_map(out, state.unattributed);
    out += ",\n";
  }
  put_member_name(out, "format");
  out += fmt::to_string(state.format);
  // Each member but the last writes its own trailing comma, which works with the optional maps
  // because format, time_floor and log_hwm always follow them.
  out += ",\n";
  put_member_name(out, "time_floor");
  out += fmt::to_string(state.time_floor);
  out += ",\n";
  put_member_name(out, "log_hwm");
  out += fmt::to_string(state.log_hwm);
  out += "\n}";
  return out;
}

}  // namespace tervak::state
