/*
 * The parser of nlohmann/json sends events to `TreeBuilder`, which assembles a `JsonValue` tree
 * without building the library's own DOM. A callback that returns false stops the parse, and the
 * first message recorded is the one reported. `parse_strict_json` turns the outcome into a
 * `Result`; `describe` and `at_path` supply wording for messages about values.
 */
#include "ctl/strict_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/cbor_reader.h"
#include "core/json_error.h"
#include "core/policy.h"
#include "core/text_escape.h"

namespace tervak::ctl {

namespace {

using nlohmann::json;

JsonValue make(JsonValue::Kind kind) {
  JsonValue v;
  v.kind = kind;
  return v;
}

// Builds the tree from parser events. Open containers live on `stack_` (the root first), so
// building is iterative whatever the nesting; the depth bound keeps later walks shallow too.
class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  std::optional<JsonValue> root;
  std::string error;

  bool null() override { return add(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue value = make(JsonValue::Kind::kBool);
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(number_integer_t v) override { return number(fmt::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(fmt::to_string(v)); }
  // Integers beyond 64 bits arrive here as well: 18446744073709551616 is one too large for the
  // unsigned type, and `raw` still has its digits where the double would be rounded.
  bool number_float(number_float_t, const string_t& raw) override { return number(raw); }
  bool string(string_t& s) override {
    JsonValue value = make(JsonValue::Kind::kString);
    value.text = std::move(s);
    return add(std::move(value));
  }
  // Parsing JSON text raises no such event; the override exists because the interface declares it
  // pure virtual.
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(JsonValue::Kind::kObject); }
  bool key(string_t& k) override {
    Open& top = stack_.back();
    for (const auto& [name, unused] : top.value.members) {
      if (name == k) {
        return refuse(fmt::format("duplicate field `{}`{}", core::cbor::shown(k),
                                  at_path(path(stack_.size() - 1))));
      }
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::kArray); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(std::string(core::json_error_cause(e.what())));
  }

 private:
  struct Open {
    JsonValue value;
    std::string key;  // objects: the name of the member being read
  };

  // Returns false in every case, so a callback can both record the message and stop the parser
  // with one `return`.
  bool refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // The location of the value about to be added to the innermost open container (or, with
  // `levels` below the depth, to an outer one): names and indices from the top.
  std::string path(size_t levels) const {
    std::string out;
    for (size_t i = 0; i < levels && i < stack_.size(); ++i) out += segment(stack_[i]);
    return out;
  }
  std::string path() const { return path(stack_.size()); }
  static std::string segment(const Open& open) {
    if (open.value.kind == JsonValue::Kind::kArray) {
      // The element being read is not stored yet, so the count of stored items is its index: with
      // two stored, the third is "[2]".
      return fmt::format("[{}]", open.value.items.size());
    }
    return "." + core::cbor::shown(open.key);
  }

  bool number(std::string raw) {
    JsonValue value = make(JsonValue::Kind::kNumber);
    value.text = std::move(raw);
    return add(std::move(value));
  }

  bool open(JsonValue::Kind kind) {
    // Checked before the push: 64 containers may be open at once, and the 65th is refused.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      return refuse(fmt::format("nesting deeper than {} levels{}", kMaxJsonDepth, at_path(path())));
    }
    stack_.push_back(Open{make(kind), {}});
    return true;
  }
  bool close() {
    // The finished container must leave the stack before `add`, which then sees its parent on top,
    // or an empty stack if it was the root.
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonValue value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Open& top = stack_.back();
    if (top.value.kind == JsonValue::Kind::kArray) {
      top.value.items.push_back(std::move(value));
    } else {
      top.value.members.push_back(JsonMember{std::move(top.key), std::move(value)});
      // A moved-from string has unspecified contents, so it is cleared to a known state.
      top.key.clear();
    }
    return true;
  }

  std::vector<Open> stack_;
};

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view text) {
  TreeBuilder builder;
  // In its default strict mode `sax_parse` also fails on anything but white space after the value.
  const bool ok = json::sax_parse(text, &builder);
  if (!ok || !builder.error.empty() || !builder.root) {
    return fail(
        Error(builder.error.empty() ? "invalid JSON" : builder.error, ErrorKind::kInvalidInput));
  }
  return std::move(*builder.root);
}

std::string describe(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return value.boolean ? "boolean true" : "boolean false";
    case JsonValue::Kind::kNumber:
      // Judged by spelling, not by value: "1e3" is a floating-point number, while a run of digits
      // too long for any machine type is still an integer.
      if (value.text.find_first_of(".eE") != std::string::npos) {
        return fmt::format("floating-point number {}", value.text);
      }
      return fmt::format("integer {}", value.text);
    case JsonValue::Kind::kString:
      // Enough of a long string to recognise it.
      if (value.text.size() > 64)
        return fmt::format("string {}...", core::quoted(value.text.substr(0, 64)));
      return fmt::format("string {}", core::quoted(value.text));
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "value";
}

std::string at_path(std::string_view path) {
  // `path` begins each member name with a full stop, so ".rules[2].match" becomes " at
  // rules[2].match"; a path starting with an index, such as "[0]", has none to drop.
  if (path.starts_with('.')) path.remove_prefix(1);
  if (path.empty()) return {};
  return fmt::format(" at {}", path);
}

}  // namespace tervak::ctl
