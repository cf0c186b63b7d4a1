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

}  // namespace tervak::judge
