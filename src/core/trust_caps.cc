/*
 * Reads a small JSON text into AnchorCaps in one streaming pass, without building a document tree.
 * parse_anchor_caps hands a CapsHandler to nlohmann's SAX parser, which calls it for each key,
 * value and bracket; the handler keeps its position in state_ and the member the next value fills
 * in slot_. The first event that does not fit stores a message in error and returns false, which
 * stops the parser. The capabilities may be used only when the parse succeeded and error is empty.
 */
#include "core/trust_caps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/cbor_reader.h"

namespace tervak::core {

namespace {

using nlohmann::json;

// The indexes carry meaning: key() compares with kFields[0] for kinds and kFields[1] for max_mode,
// so a change of order here must be matched there.
constexpr std::string_view kFields[] = {"kinds", "max_mode"};
constexpr std::string_view kCapabilities[] = {"policy", "update"};

// Builds the capabilities from parser events, refusing the first event that does not fit.
class CapsHandler : public nlohmann::json_sax<json> {
 public:
  AnchorCaps caps;
  std::string error;

  bool null() override { return scalar(Value::kNull, nullptr); }
  bool boolean(bool) override { return scalar(Value::kOther, nullptr, "boolean"); }
  bool number_integer(number_integer_t) override {
    return scalar(Value::kOther, nullptr, "integer");
  }
  // The library reports non-negative integers here and negative ones through number_integer; both
  // appear as "integer" in the message.
  bool number_unsigned(number_unsigned_t) override {
    return scalar(Value::kOther, nullptr, "integer");
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Value::kOther, nullptr, "floating-point number");
  }
  bool string(string_t& s) override { return scalar(Value::kString, &s, "string"); }
  bool binary(binary_t&) override { return scalar(Value::kOther, nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (state_ == State::kStart) {
      state_ = State::kObject;
      return true;
    }
    return scalar(Value::kOther, nullptr, "object");
  }
  bool key(string_t& k) override {
    // Keys only occur in the top-level object: a nested object was refused when it started.
    if (k == kFields[0]) {
      slot_ = Slot::kKinds;
    } else if (k == kFields[1]) {
      slot_ = Slot::kMaxMode;
    } else {
      return refuse(fmt::format("unknown field `{}`, expected {}", cbor::shown(k),
                                cbor::expected_names(kFields)));
    }
    const int bit = slot_ == Slot::kKinds ? 1 : 2;
    // A key counts as seen whatever its value, so {"kinds": null, "kinds": []} fails at the second
    // key, with seen_ at 1 and bit at 1. By now k equals one of the two known names.
    if ((seen_ & bit) != 0) return refuse(fmt::format("duplicate field `{}`", k));
    seen_ |= bit;
    return true;
  }
  bool end_object() override {
    state_ = State::kDone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (state_ == State::kStart) {
      state_ = State::kArrayForm;
      return true;
    }
    if (state_ == State::kKindsInObject || state_ == State::kKindsInArray) {
      return type_error("array");
    }
    if (!take_slot()) return false;
    if (slot_ != Slot::kKinds) return type_error("array");
    // Set before any element arrives, so [] leaves a present but empty list, which allows nothing,
    // while null leaves the field absent, which is unrestricted.
    caps.kinds.emplace();
    state_ = state_ == State::kObject ? State::kKindsInObject : State::kKindsInArray;
    return true;
  }
  bool end_array() override {
    if (state_ == State::kKindsInObject || state_ == State::kKindsInArray) {
      state_ = state_ == State::kKindsInObject ? State::kObject : State::kArrayForm;
      slot_ = Slot::kNone;
      return true;
    }
    // The end of the array form.
    if (elements_ != 2) {
      // Catches arrays that are too short: [null] gets here with elements_ at 1. Longer ones were
      // already refused in take_slot().
      return refuse(fmt::format("invalid length {}, expected 2 elements", elements_));
    }
    state_ = State::kDone;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Malformed JSON, empty input and text after the value arrive here from the parser itself.
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class State { kStart, kObject, kArrayForm, kKindsInObject, kKindsInArray, kDone };
  enum class Slot { kNone, kKinds, kMaxMode };
  enum class Value { kNull, kString, kOther };

  bool refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool type_error(std::string_view found) {
    std::string_view expected = "an object or an array of two values";
    if (slot_ == Slot::kKinds) expected = "an array of capability names or null";
    if (slot_ == Slot::kMaxMode) expected = "a mode name or null";
    if (state_ == State::kKindsInObject || state_ == State::kKindsInArray) {
      expected = "a capability name";
    }
    return refuse(fmt::format("invalid type: {}, expected {}", found, expected));
  }
  // Decides which member the next value at the top level fills: the one its key named, or, in
  // the array form, the one at its position.
  bool take_slot() {
    if (state_ == State::kArrayForm) {
      if (elements_ >= 2) {
        return refuse(fmt::format("invalid length {}, expected 2 elements", elements_ + 1));
      }
      // For [null, "audit"] the null takes position 0 as kinds and "audit" takes position 1 as
      // max_mode. A third value is refused above as length 3, before anything behind it is read.
      slot_ = elements_++ == 0 ? Slot::kKinds : Slot::kMaxMode;
    }
    return true;
  }
  bool scalar(Value v, const string_t* s, std::string_view found = "null") {
    if (state_ == State::kKindsInObject || state_ == State::kKindsInArray) {
      if (v != Value::kString) return type_error(found);
      auto c = parse_capability(*s);
      if (!c) {
        return refuse(fmt::format("unknown variant `{}`, expected {}", cbor::shown(*s),
                                  cbor::expected_names(kCapabilities)));
      }
      caps.kinds->push_back(*c);
      return true;
    }
    // A bare null is not short for unrestricted: the top level must be an object or an array.
    if (state_ == State::kStart) return type_error(found);
    if (!take_slot()) return false;
    if (v == Value::kNull) {
      if (slot_ == Slot::kKinds) caps.kinds.reset();
      if (slot_ == Slot::kMaxMode) caps.max_mode.reset();
    } else if (v == Value::kString && slot_ == Slot::kMaxMode) {
      auto m = parse_mode(*s);
      if (!m) {
        return refuse(fmt::format("unknown variant `{}`, expected {}", cbor::shown(*s),
                                  cbor::expected_names(kModeWireNames)));
      }
      caps.max_mode = *m;
    } else {
      return type_error(found);
    }
    slot_ = Slot::kNone;
    return true;
  }

  State state_ = State::kStart;
  Slot slot_ = Slot::kNone;
  int seen_ = 0;
  int elements_ = 0;
};

}  // namespace

Result<AnchorCaps> parse_anchor_caps(std::string_view text) {
  CapsHandler handler;
  const bool ok = json::sax_parse(text, &handler);
  if (!ok || !handler.error.empty()) {
    return fail(Error(handler.error.empty() ? "invalid capabilities" : handler.error,
                      ErrorKind::kInvalidInput));
  }
  return std::move(handler.caps);
}

}  // namespace tervak::core
