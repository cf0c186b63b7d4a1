/*
 * Turns the registry's text into records and back, and holds the identifier and version checks
 * that the parser and the request code share. Parsing splits the text into lines and each line
 * into fields, and stops at the first bad one, so a caller gets either the complete list or one
 * error naming a line. Formatting neither checks nor escapes; it relies on the validators to keep
 * tabs and newlines out of the fields.
 */
#include "activator/registry_format.h"

#include <algorithm>
#include <cstdio>

#include "core/ascii.h"

namespace tervak::activator {
namespace {

constexpr size_t kMaxIdentifierBytes = 255;
constexpr size_t kMaxVersionParts = 8;
constexpr size_t kMaxPartDigits = 9;

bool is_alnum(char c) { return core::is_ascii_digit(c) || core::is_ascii_letter(c); }

// Keeps empty parts, so n separators give n + 1 parts: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::unexpected<ExtensionError> corrupt(const std::string& path, size_t line, std::string what) {
  return std::unexpected(ExtensionError{error_code::kRegistryUnusable,
                                        "the extension registry " + path + " is corrupt: line " +
                                            std::to_string(line) + ": " + what});
}

std::expected<bool, std::string> flag(std::string_view text, const char* name) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::unexpected(std::string(name) + " flag \"" + printable(text) + "\" is not 0 or 1");
}

}  // namespace

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierBytes || id.front() == '.') return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool valid_version(std::string_view version) {
  const auto parts = split(version, '.');
  if (parts.size() > kMaxVersionParts) return false;
  for (std::string_view part : parts) {
    // The empty test is what rejects "", "1." and "1..2", since split returns an empty part for
    // each.
    if (part.empty() || part.size() > kMaxPartDigits) return false;
    for (char c : part) {
      if (!core::is_ascii_digit(c)) return false;
    }
  }
  return true;
}

std::string printable(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Without the cast, a byte such as 0xe9 could be negative where char is signed and print as
    // more than two hex digits, overflowing the four characters that `buf` has room for.
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped too, so the text cannot end the quotes a description puts
    // around it, and a backslash in the output always starts an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

std::expected<std::vector<ExtensionProperties>, ExtensionError> parse_registry(
    std::string_view text, const std::string& path) {
  if (text.empty() || text.back() != '\n') {
    const size_t last = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return corrupt(path, last, "the last line does not end with a newline");
  }
  // The final newline is dropped first, or split would add an empty line after the last record. A
  // blank line elsewhere remains and fails the field count with 1 field.
  auto lines = split(text.substr(0, text.size() - 1), '\n');
  if (lines.front() != kRegistryHeader) {
    return corrupt(path, 1, "the header is not \"" + std::string(kRegistryHeader) + "\"");
  }
  if (lines.size() - 1 > kMaxRecords) {
    return corrupt(path, kMaxRecords + 2, "more than " + std::to_string(kMaxRecords) + " records");
  }
  std::vector<ExtensionProperties> records;
  for (size_t n = 1; n < lines.size(); ++n) {
    const size_t line = n + 1;
    const auto f = split(lines[n], '\t');
    if (f.size() != 6) {
      return corrupt(path, line, std::to_string(f.size()) + " fields where 6 are expected");
    }
    if (!valid_identifier(f[0])) {
      return corrupt(path, line,
                     "identifier \"" + printable(f[0]) + "\" is not a bundle identifier");
    }
    for (size_t k : {1, 2}) {
      if (!valid_version(f[k])) {
        return corrupt(path, line,
                       std::string(k == 1 ? "short version" : "bundle version") + " \"" +
                           printable(f[k]) +
                           "\" is not a version (1 to 8 dot-separated parts of 1 to 9 digits)");
      }
    }
    ExtensionProperties p{std::string(f[0]), std::string(f[1]), std::string(f[2])};
    const auto enabled = flag(f[3], "enabled");
    const auto awaiting = flag(f[4], "awaiting-approval");
    const auto uninstalling = flag(f[5], "uninstalling");
    // Each result has to be tested before it is dereferenced below; the first bad flag in field
    // order is the one reported.
    for (const auto* r : {&enabled, &awaiting, &uninstalling}) {
      if (!*r) return corrupt(path, line, r->error());
    }
    p.enabled = *enabled;
    p.awaiting_user_approval = *awaiting;
    p.uninstalling = *uninstalling;
    records.push_back(std::move(p));
  }
  return records;
}

std::string format_registry(const std::vector<ExtensionProperties>& records) {
  std::string out = std::string(kRegistryHeader) + "\n";
  for (const ExtensionProperties& p : records) {
    // The field order must match the indexes f[0] to f[5] in parse_registry. The chain starts with
    // a std::string so that every + appends; two chars added to each other would give an integer.
    out += p.bundle_identifier + '\t' + p.bundle_short_version + '\t' + p.bundle_version + '\t' +
           (p.enabled ? '1' : '0') + '\t' + (p.awaiting_user_approval ? '1' : '0') + '\t' +
           (p.uninstalling ? '1' : '0') + '\n';
  }
  return out;
}

}  // namespace tervak::activator
