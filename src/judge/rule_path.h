// The path text that evaluation and the record use, and whether path rules may apply to it.
// Pure functions of the bytes given.
#pragma once

#include <string>
#include <string_view>

namespace tervak::judge {

// Invariant: `text` is well-formed UTF-8 whenever the path came through rule_path.
struct RulePath {
  std::string text;
  bool usable = true;
};

// The path of an executed file, as the kernel or an observation reports it. UTF-8 bytes are kept
// as they are, usable unless they begin with `<` (a pseudo path naming no file) or
// `\\?\GLOBALROOT\`; other bytes are converted lossily (one U+FFFD per ill-formed sequence) and
// never usable, since the text no longer names the file.
RulePath rule_path(std::string_view raw);

// A path somebody stated (an operator on the command line, a request line): taken as it is and
// always subject to path rules, so a path that is not canonical is refused by the engine rather
// than judged by its other parts.
inline RulePath stated_path(std::string_view text) { return {std::string(text), true}; }

}  // namespace tervak::judge
