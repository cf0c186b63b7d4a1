#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/engine.h"

namespace tervak::core {
namespace {

struct Case {
  std::string_view path;
  bool canonical;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(c->path));
    EXPECT_EQ(is_canonical_path(c->path), c->canonical);
  }
}

TEST(CanonicalPath, PlainPaths) {
  static constexpr Case cases[] = {
      {"/usr/bin/ls", true},
      {"relative/name", true},
      {"a", true},
      {"/.hidden", true},
      {"/tmp/...x", true},
      {R"(/tmp/a\b)", true},  // '\' separates, the components are fine
      // Windows rules do not apply to plain paths.
      {"/tmp/con.txt", true},
      {"/tmp/PROGRA~1", true},
      {"/tmp/a:b", true},
      {"/dev/LPT\xC2\xB9", true},
      {"C:", true},       // exactly a letter and ':' is plain
      {R"(1:\x)", true},  // not a drive: the first byte is no letter
      {"", false},
      {std::string_view("/tmp/a\0b", 8), false},
      {"/", false},
      {"/usr/bin/", false},
      {"//usr/bin/ls", false},
      {"a//b", false},
      {"/tmp/./x", false},
      {"/tmp/../x", false},
      {".", false},
      {"..", false},
      {"./a", false},
      {"a/..", false},
      {"/tmp/x.", false},
      {"/tmp/x ", false},
      {"/tmp/x. /y", false},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CanonicalPath, RootedAndDrivePrefixes) {
  static constexpr Case cases[] = {
      {R"(C:\Tools\a.exe)", true},
      {"c:/tools/a.exe", true},
      {R"(C:\x)", true},
      {R"(\)", false},
      {R"(\Windows\x.exe)", false},  // rooted without a drive
      {R"(\/x)", false},             // a single backslash, then a slash: still rooted
      {R"(C:\)", false},
      {"C:/", false},
      {"C:x.exe", false},  // drive-relative
      {R"(C:\\x)", false},
      {R"(C:\x\)", false},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CanonicalPath, UncPaths) {
  static constexpr Case cases[] = {
      {R"(\\server\share\x.exe)", true},
      {R"(\\server\share)", true},
      {R"(\\server\share/dir/x)", true},
      {R"(\\)", false},
      {R"(\\server)", false},
      {R"(\\server\)", false},
      {R"(\\server\share\)", false},
      {R"(\\server\\share)", false},
      {R"(\\?\C:\x)", false},
      {R"(\\.\pipe\x)", false},
      {R"(\\con\share\x)", false},  // Windows checks start at the server component
      {R"(\\srv\share\PRN)", false},
      {R"(\\srv\share\a:b)", false},
      {"//server/share/x", false},  // forward slashes do not make a UNC prefix
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CanonicalPath, WindowsComponentCharacters) {
  static constexpr Case cases[] = {
      {R"(C:\a"b)", false},
      {R"(C:\a*b)", false},
      {R"(C:\a:b)", false},
      {R"(C:\a<b)", false},
      {R"(C:\a>b)", false},
      {R"(C:\a?b)", false},
      {R"(C:\a|b)", false},
      {"C:\\a\x01"
       "b",
       false},
      {"C:\\a\x1f", false},
      {"C:\\a\x7f", true},
      {"C:\\caf\xC3\xA9", true},
      {R"(C:\a b)", true},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CanonicalPath, WindowsDeviceNames) {
  static constexpr Case cases[] = {
      {R"(C:\Windows\aux.dll)", false},
      {R"(C:\con.txt)", false},
      {R"(C:\x\Nul .log)", false},  // trailing spaces of the stem are dropped
      {R"(C:\com0)", false},
      {R"(C:\COM9)", false},
      {R"(C:\lpt1.a.b)", false},
      {"C:\\LPT\xC2\xB2", false},
      {"C:\\com\xC2\xB9", false},
      {"C:\\lpt\xC2\xB3.txt", false},
      {R"(C:\prn)", false},
      {R"(C:\CONIN$)", false},
      {R"(C:\conout$.x)", false},
      {R"(C:\com10)", true},
      {R"(C:\console)", true},
      {R"(C:\auxiliary)", true},
      {R"(C:\LPT)", true},
      {R"(C:\con_x)", true},
      {"C:\\COM\xC2\xB9"
       "0",
       true},
      {"C:\\COM\xC2\xB4", true},  // only the superscripts one to three
      {R"(C:\ con)", true},       // leading spaces are kept
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CanonicalPath, WindowsShortNames) {
  static constexpr Case cases[] = {
      {R"(C:\PROGRA~1\x.exe)", false},
      {R"(C:\DOCUM~12.TXT)", false},
      {R"(C:\a\b~1.c)", false},
      {R"(\\srv\share\PROGRA~1)", false},
      {R"(C:\~1)", true},             // '~' is the stem's first byte
      {R"(C:\ABC~)", true},           // '~' is the stem's last byte
      {R"(C:\A~1B)", true},           // not only digits after '~'
      {R"(C:\DOCUME~12.TXT)", true},  // stem of 9 bytes
      {R"(C:\FILE~1.HTML)", true},    // extension of 4 bytes
      {R"(C:\A~1.B.CD)", true},       // everything after the first '.' counts: 4 bytes
      {R"(C:\A~1.B.C)", false},
      {R"(C:\A~B~1)", false},  // the last '~' decides
      {R"(C:\A~1~B)", true},
  };
  check(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace tervak::core
