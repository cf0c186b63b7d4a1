// How text from outside (a file name, a rule id, a publisher, a field of a bundle) is written for
// a person: every character that could change how the line it is printed on reads is replaced by
// a visible escape; everything else is kept as it is, printable non-ASCII text included ("café",
// "文件"). The one escaper of every text output: `tervak-ctl` (events, events --summary, status,
// explain, learn and allow) and the diagnostic log's lines and journal messages. JSON output has
// its own writer (records/json_writer.h) and never comes here.
//
// Escaped, exactly this set:
//   invalid UTF-8  every byte that does not begin a well-formed sequence (core::utf8_sequence)
//   controls       C0 U+0000..U+001F, DEL U+007F, C1 U+0080..U+009F
//   invisible      U+00AD soft hyphen, U+061C Arabic letter mark, U+180E Mongolian vowel
//                  separator, U+200B..U+200F (zero-width space, non-joiner and joiner, the
//                  left-to-right and right-to-left marks), U+2028 line and U+2029 paragraph
//                  separators, U+202A..U+202E (bidirectional embeddings, pops and overrides),
//                  U+2060..U+206F (word joiner, invisible operators, the bidirectional isolates
//                  U+2066..U+2069, deprecated format characters), U+FEFF zero-width no-break
//                  space (byte order mark), U+FFF9..U+FFFB interlinear annotation, U+E0000..U+E007F
//                  tag characters
// White space other than the controls (U+00A0, U+2000..U+200A, U+3000), combining marks,
// variation selectors and private-use or unassigned code points are kept.
//
// Notation (hexadecimal in lower case):
//   \n \r \t            line feed, carriage return, tab, in every style
//   \u{202e}            an invisible character, in every style (no padding: \u{ad}, \u{e0041})
//   \xff                a byte of invalid UTF-8, in every style
//   \0 \u{1b} \u{85}    any other control, Controls::kCodePoint (tervak-ctl)
//   \x00 \x1b \xc2\x85  any other control, Controls::kBytes (the diagnostic log; a C1 control is
//                       written as its two UTF-8 bytes)
//   \" \\               the quotation mark and the backslash, Quotes::kEscaped only
// Controls have two spellings because tervak-ctl and the diagnostic log wrote them differently
// before they shared this escaper, and their readers (and tests) know those forms; everything
// that neither escaped before is written the same way in both.
// With Quotes::kEscaped the escape is reversible (a reader decoding the escapes gets the original
// bytes back) and the text cannot end a quoted string early; with Quotes::kKept a '"' or '\' is
// written as it is, so ordinary text keeps its exact form where it was printed bare. Output
// holds none of the set, so escaping it again with Quotes::kKept changes nothing: a message built
// from quoted parts can be escaped whole.
//
// Pure functions over bytes, thread-safe, safe on any input (NUL bytes, invalid UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervak::core {

enum class Quotes : uint8_t {
  kKept,     // '"' and '\' as they are: text printed bare
  kEscaped,  // '"' and '\' escaped by a backslash: text between quotation marks
};

enum class Controls : uint8_t {
  kCodePoint,  // \0, \u{1b}, \u{7f}, \u{85}
  kBytes,      // \x00, \x1b, \x7f, \xc2\x85
};

struct EscapeStyle {
  Quotes quotes;
  Controls controls;
};

// Text between quotation marks in tervak-ctl's output (what core::quoted writes inside them).
inline constexpr EscapeStyle kQuotedText{Quotes::kEscaped, Controls::kCodePoint};
// Text printed bare in tervak-ctl's output: a name at the start of a line, a reason, a path.
inline constexpr EscapeStyle kBareText{Quotes::kKept, Controls::kCodePoint};
// A text value of the diagnostic log, between its quotation marks.
inline constexpr EscapeStyle kLogValue{Quotes::kEscaped, Controls::kBytes};
// The diagnostic log's message, field keys and bare (number and boolean) values.
inline constexpr EscapeStyle kLogText{Quotes::kKept, Controls::kBytes};

// Whether the code point `cp` (a scalar value: no surrogate, at most U+10FFFF) is one of the
// controls or invisible characters above, which are never written as themselves.
bool escapes_code_point(char32_t cp);

// Appends `text` to `out` with every character of the set above escaped in `style`.
void append_escaped(std::string& out, std::string_view text, EscapeStyle style);

// `text` escaped in `style`.
std::string escaped(std::string_view text, EscapeStyle style = kBareText);

// `text` as a quoted literal: a quotation mark, the text escaped in kQuotedText, a quotation
// mark ("a\"b", "/tmp/\u{202e}gpj.exe"). Used for rule ids in messages and names in tervak-ctl.
std::string quoted(std::string_view text);

}  // namespace tervak::core
