/*
 * Reads one request through parser callbacks instead of a JSON tree. Callbacks arrive in document
 * order: a key, or the position in an array, selects a field, and the value that follows fills it.
 * A callback that returns false ends the parse and leaves its reason in `error`, which
 * parse_request_line checks before it hands out the line. Depth, counts and seen flags are never
 * reset, so each parse needs a new Handler.
 */
#include "agent/request_line.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

namespace tervak::agent {

namespace {

using json = nlohmann::json;

// The order is shared with kNames and with the positions in the array form, and the required
// fields come first so that a loop up to kRequiredFields covers them. kIgnored equals kFieldCount,
// one past the end of `seen` and kNames, so it must be filtered out before indexing either.
enum Field : size_t { kSurface, kPath, kSha256, kPublisher, kFieldCount, kIgnored = kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kNames = {"surface", "path", "sha256_hex",
                                                              "publisher"};
constexpr size_t kRequiredFields = 2;

// Takes the request's values at depth 1 and skips everything deeper, so an ignored member of
// any shape costs nothing but its scan. Stops at the first rule broken, keeping its message.
class Handler final : public nlohmann::json_sax<json> {
 public:
  RequestLine line;
  std::optional<Error> error;
  bool is_array = false;
  size_t elements = 0;
  std::array<bool, kFieldCount> seen{};

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return value("an integer", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value("an integer", nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return value("a floating point number", nullptr);
  }
  bool string(string_t& s) override { return value("a string", &s); }
  bool binary(binary_t&) override { return value("binary data", nullptr); }

  bool start_object(std::size_t) override { return open("a map", false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("a sequence", true); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Keys of nested objects are passed over, so {"x":{"path":"p"}} does not set the path.
    if (depth_ != 1) return true;
    // Reset first, so that the value of an unknown key is not stored in the field of the key
    // before it.
    current_ = kIgnored;
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (k != kNames[f]) continue;
      // The key alone counts, so a repeated "publisher" is refused even when its first value was
      // null.
      if (seen[f]) return stop(fmt::format("duplicate field `{}`", k));
      seen[f] = true;
      current_ = static_cast<Field>(f);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error) error = Error(ex.what());
    return false;
  }

 private:
  bool stop(std::string message) {
    error = Error(std::move(message));
    return false;
  }

  // The field the next depth-1 value belongs to, and in an array the count of elements.
  std::optional<Field> slot() {
    if (!is_array) return current_;
    // The refused element is counted too: a fifth one gets index 4, has no field, and is reported
    // as "invalid length 5".
    const size_t index = elements++;
    if (index >= kFieldCount) return std::nullopt;
    return static_cast<Field>(index);
  }

  std::string expected(Field f) const {
    return f == kSurface || f == kPath ? "a string" : "a string or null";
  }

  bool value(std::string_view kind, std::string* text) {
    if (depth_ == 0) return stop(fmt::format("invalid type: {}, expected a request line", kind));
    if (depth_ > 1) return true;
    const auto f = slot();
    if (!f) return stop(fmt::format("invalid length {}, expected 2 to 4 elements", elements));
    if (*f == kIgnored) return true;
    if (is_array) seen[*f] = true;
    const bool optional = *f == kSha256 || *f == kPublisher;
    if (text == nullptr) {
      // Null leaves the optional field unset, just as if it were left off; for the surface or path
      // it falls through to the type error.
      if (optional && kind == "null") return true;
      return stop(fmt::format("invalid type: {}, expected {}", kind, expected(*f)));
    }
    switch (*f) {
      case kSurface:
        line.surface = std::move(*text);
        break;
      case kPath:
        line.path = std::move(*text);
        break;
      case kSha256:
        line.sha256_hex = std::move(*text);
        break;
      default:
        line.publisher = std::move(*text);
        break;
    }
    return true;
  }

  bool open(std::string_view kind, bool array) {
    if (depth_ == 0) {
      is_array = array;
    } else if (depth_ == 1) {
      // A nested array or object uses up a position like a scalar does. No position maps to
      // kIgnored, so in the array form nesting always fails, while an object may nest under an
      // unknown key.
      const auto f = slot();
      if (!f) return stop(fmt::format("invalid length {}, expected 2 to 4 elements", elements));
      if (*f != kIgnored) {
        return stop(fmt::format("invalid type: {}, expected {}", kind, expected(*f)));
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Completeness is checked only when the outermost value closes. For example, ["a"] ends with
    // one element and is refused as "invalid length 1".
    if (--depth_ != 0) return true;
    if (is_array) {
      if (elements < kRequiredFields) {
        return stop(fmt::format("invalid length {}, expected 2 to 4 elements", elements));
      }
      return true;
    }
    for (size_t f = 0; f < kRequiredFields; ++f) {
      if (!seen[f]) return stop(fmt::format("missing field `{}`", kNames[f]));
    }
    return true;
  }

  size_t depth_ = 0;
  Field current_ = kIgnored;
};

}  // namespace

Result<RequestLine> parse_request_line(std::string_view text) {
  Handler handler;
  const bool ok = json::sax_parse(text, &handler, json::input_format_t::json, /*strict=*/true);
  // A stopped callback and a syntax error both make the parse return false, so the stored reason
  // is looked at before the general text.
  if (handler.error) return fail(std::move(*handler.error));
  if (!ok) return fail("unexpected end of input");
  return std::move(handler.line);
}

}  // namespace tervak::agent
