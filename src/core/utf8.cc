#include "core/utf8.h"

namespace tervak::core {

bool valid_utf8_slow(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII between non-ASCII characters are common: skip them a word at a time.
    if (text.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tervak::core
