// The canonical-path test. A path that passes names exactly what its text says: no relative or
// empty segments and none of the Windows forms that the file system resolves to something else
// (device names, 8.3 short names, trailing dots and spaces, drive-relative or driveless roots).
// Path rules are only trusted on such paths, so the test runs before any rule is consulted.
//
// One pass over the bytes; both '/' and '\' separate components on every platform.
#include <cstddef>
#include <string_view>

#include "core/ascii.h"
#include "core/engine.h"

namespace tervak::core {
namespace {

enum class PrefixKind { kPlain, kDrive, kUnc };

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM/LPT with one digit 0-9 or one of the
// superscript digits U+00B9, U+00B2, U+00B3 (two bytes each in UTF-8). `stem` has its trailing
// spaces removed already.
bool is_device_name(std::string_view stem) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (iequals_ascii(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3);
  if (!iequals_ascii(head, "COM") && !iequals_ascii(head, "LPT")) return false;
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return is_ascii_digit(digit[0]);
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// An 8.3 alias such as PROGRA~1 or DOCUM~12.TXT: a stem of at most 8 bytes, an extension of
// at most 3, and a '~' inside the stem followed only by digits.
bool is_short_name(std::string_view component) {
  size_t dot = component.find('.');
  std::string_view stem = component.substr(0, dot);
  if (stem.size() > 8) return false;
  if (dot != std::string_view::npos && component.size() - dot - 1 > 3) return false;
  size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size()) return false;
  for (char c : stem.substr(tilde + 1)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Rules that hold only for components the Windows name resolver interprets.
bool passes_windows_checks(std::string_view component) {
  for (char c : component) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20) return false;
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|':
        return false;
      default:
        break;
    }
  }
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (is_device_name(stem)) return false;
  return !is_short_name(component);
}

}  // namespace

bool is_canonical_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path == "\\") return false;

  PrefixKind kind = PrefixKind::kPlain;
  size_t prefix_components = 1;  // components numbered below this may be empty
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    kind = PrefixKind::kUnc;
    prefix_components = 2;
  } else if (path.size() > 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    if (!is_separator(path[2])) return false;  // drive-relative, as C:foo
    kind = PrefixKind::kDrive;
  } else if (path[0] == '\\') {
    return false;  // rooted without a drive
  }

  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);

    if (component == "." || component == "..") return false;
    if (component.empty()) {
      if (index >= prefix_components) return false;
    } else if (component.back() == ' ' || component.back() == '.') {
      return false;
    }
    // The first component of a drive path is "C:", of a UNC path empty: neither is checked.
    if (kind != PrefixKind::kPlain && index >= 1 && !passes_windows_checks(component)) {
      return false;
    }

    ++index;
    if (end == path.size()) break;
    start = end + 1;
  }
  // A UNC path needs both a server and a share.
  if (kind == PrefixKind::kUnc && index < 4) return false;
  return true;
}

}  // namespace tervak::core
