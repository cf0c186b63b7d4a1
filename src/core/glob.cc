// The path glob matcher. A pattern is split at its first and last '*': the literal prefix and
// suffix are compared directly against the ends of the path, and the middle (which begins and
// ends with a star) runs as a bit-parallel shift-and automaton over the rest of the path. No
// backtracking anywhere, so hostile patterns such as **a**a**a**b cost no more than plain ones.
#include "core/glob.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/engine.h"

namespace tervak::core {
namespace {

constexpr bool is_separator(uint8_t c) { return c == '/' || c == '\\'; }

// Byte maps applied to both sides before comparing: '\' becomes '/' in every mode, and in
// Windows mode ASCII upper-case letters become lower case.
struct FoldTables {
  uint8_t exact[256];
  uint8_t windows[256];
};

constexpr FoldTables make_fold_tables() {
  FoldTables t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t v = b == '\\' ? '/' : static_cast<uint8_t>(b);
    t.exact[b] = v;
    t.windows[b] = (v >= 'A' && v <= 'Z') ? static_cast<uint8_t>(v + ('a' - 'A')) : v;
  }
  return t;
}
constexpr FoldTables kFold = make_fold_tables();

inline const uint8_t* fold_table(GlobMode mode) {
  return mode == GlobMode::kWindows ? kFold.windows : kFold.exact;
}

inline bool byte_matches(uint8_t pattern_byte, uint8_t path_byte, const uint8_t* fold) {
  if (pattern_byte == '?') return !is_separator(path_byte);
  return fold[pattern_byte] == fold[path_byte];
}

inline uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Row layout of the automaton's mask storage, each row `words` 64-bit words long. Literal
// classes: row 0 holds the elements a byte advances when no literal names it (the '?'
// elements), row 1 those a separator advances (literal '/' or '\'), and each further row one
// distinct folded literal byte (with the '?' elements added). Folded literals other than '/'
// never include '\', '*' or '?', so at most 252 distinct ones exist and 256 rows suffice.
constexpr size_t kClassRows = 256;
constexpr size_t kSeparatorClass = 1;
constexpr size_t kStarRow = kClassRows;            // every star element
constexpr size_t kCrossRow = kClassRows + 1;       // star elements that cross separators (** runs)
constexpr size_t kBeforeStarRow = kClassRows + 2;  // elements whose successor is a star
constexpr size_t kStateRow = kClassRows + 3;       // the active set, when not held in registers
constexpr size_t kRows = kClassRows + 4;

// A validated pattern has at most 1024 bytes, so its middle has at most 1024 elements.
constexpr size_t kMaxStackWords = 16;

// Matches `middle` (begins and ends with '*', holds at least one byte that is not '*') against
// the whole of `text`. `kWords` is the state-set size in words when fixed at compile time, or
// 0 to use `words`. `storage` holds kRows * words words; it needs no initialisation.
//
// Element e is bit e % 64 of word e / 64. State e active means elements 0..e-1 have consumed
// the text read so far and element e is next. Star runs are merged into one element, so two
// star elements are never adjacent and the epsilon closure is a single shift.
template <size_t kWords>
bool match_middle(std::string_view middle, std::string_view text, GlobMode mode, size_t words,
                  uint64_t* storage) {
  const uint8_t* const fold = fold_table(mode);
  const size_t nw = kWords != 0 ? kWords : words;
  uint64_t* const star = storage + kStarRow * nw;
  uint64_t* const cross = storage + kCrossRow * nw;
  uint64_t* const before_star = storage + kBeforeStarRow * nw;
  auto row = [&](size_t cls) { return storage + cls * nw; };

  // Class of each raw path byte. (Value-initialised rather than memset: compilers clear it
  // with a few vector stores instead of a slow-starting string instruction.)
  uint8_t class_of[256] = {};
  class_of[static_cast<uint8_t>('/')] = kSeparatorClass;
  class_of[static_cast<uint8_t>('\\')] = kSeparatorClass;
  std::memset(storage, 0, 2 * nw * sizeof(uint64_t));  // rows 0 and 1
  std::memset(star, 0, 2 * nw * sizeof(uint64_t));     // star and cross rows
  size_t classes = 2;

  size_t elements = 0;
  for (size_t i = 0; i < middle.size(); ++elements) {
    const uint8_t b = at(middle, i);
    const size_t w = elements / 64;
    const uint64_t bit = uint64_t{1} << (elements % 64);
    if (b == '*') {
      size_t j = i;
      while (j < middle.size() && middle[j] == '*') ++j;
      star[w] |= bit;
      if (j - i >= 2) cross[w] |= bit;
      i = j;
      continue;
    }
    ++i;
    if (b == '?') {
      row(0)[w] |= bit;
      continue;
    }
    const uint8_t folded = fold[b];
    uint8_t cls = class_of[folded];
    if (cls == 0) {
      cls = static_cast<uint8_t>(classes++);
      std::memset(row(cls), 0, nw * sizeof(uint64_t));
      class_of[folded] = cls;
      // In Windows mode the upper-case form of a letter belongs to the same class.
      if (mode == GlobMode::kWindows && folded >= 'a' && folded <= 'z') {
        class_of[folded - ('a' - 'A')] = cls;
      }
    }
    row(cls)[w] |= bit;
  }
  // '?' advances on every non-separator byte, whatever literal class it falls in.
  for (size_t cls = 2; cls < classes; ++cls) {
    for (size_t w = 0; w < nw; ++w) row(cls)[w] |= row(0)[w];
  }
  for (size_t w = 0; w < nw; ++w) {
    before_star[w] = (star[w] >> 1) | (w + 1 < nw ? star[w + 1] << 63 : 0);
  }

  uint64_t registers[kWords != 0 ? kWords : 1] = {};
  uint64_t* const state = kWords != 0 ? registers : storage + kStateRow * nw;
  if constexpr (kWords == 0) std::memset(state, 0, nw * sizeof(uint64_t));
  // Element 0 is a star: it and its successor are active before any byte is read.
  state[0] = 0b11;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t cls = class_of[at(text, i)];
    const uint64_t* const advance = row(cls);
    const uint64_t* const stay = cls == kSeparatorClass ? cross : star;
    // One step and its epsilon closure together: a state that advances onto a star also
    // activates the star's successor (shift by two); a star that stays activates its own.
    uint64_t moved_prev = 0, onto_star_prev = 0, stayed_prev = 0, any = 0;
    for (size_t w = 0; w < nw; ++w) {
      const uint64_t moved = state[w] & advance[w];
      const uint64_t onto_star = moved & before_star[w];
      const uint64_t stayed = state[w] & stay[w];
      const uint64_t next = (moved << 1) | (moved_prev >> 63) | (onto_star << 2) |
                            (onto_star_prev >> 62) | stayed | (stayed << 1) | (stayed_prev >> 63);
      moved_prev = moved;
      onto_star_prev = onto_star;
      stayed_prev = stayed;
      state[w] = next;
      any |= next;
    }
    if (any == 0) return false;
  }
  // The final state is reached only through the epsilon edge of the last element, a star, so
  // the match holds exactly when that star is active.
  const size_t last = elements - 1;
  return (state[last / 64] >> (last % 64)) & 1;
}

// Kept out of line so that the large stack frame is set up only when a middle needs it.
template <size_t kWords>
[[gnu::noinline]] bool match_middle_on_stack(std::string_view middle, std::string_view text,
                                             GlobMode mode) {
  uint64_t storage[kRows * kWords];
  return match_middle<kWords>(middle, text, mode, kWords, storage);
}

bool match_middle_any_size(std::string_view middle, std::string_view text, GlobMode mode) {
  // Elements never outnumber bytes, so the byte count bounds the state-set size.
  const size_t n = middle.size();
  if (n <= 64) return match_middle_on_stack<1>(middle, text, mode);
  if (n <= 128) return match_middle_on_stack<2>(middle, text, mode);
  if (n <= 256) return match_middle_on_stack<4>(middle, text, mode);
  if (n <= 512) return match_middle_on_stack<8>(middle, text, mode);
  if (n <= 64 * kMaxStackWords) return match_middle_on_stack<kMaxStackWords>(middle, text, mode);
  // Only a pattern that bypassed validation gets here: still matched exactly, on the heap.
  const size_t words = (n + 63) / 64;
  auto storage = std::make_unique_for_overwrite<uint64_t[]>(kRows * words);
  return match_middle<0>(middle, text, mode, words, storage.get());
}

// The rest of the match once the literal prefix, pattern[0, first), has matched the start of
// the path and pattern[first] is the first '*'.
[[gnu::noinline]] bool match_from_first_star(std::string_view pattern, std::string_view path,
                                             size_t first, GlobMode mode) {
  const uint8_t* const fold = fold_table(mode);
  const size_t n = pattern.size();
  const size_t len = path.size();

  // Literal suffix: everything after the last '*'.
  const size_t last = pattern.rfind('*');
  const size_t suffix = n - last - 1;
  if (len < first + suffix) return false;
  const size_t tail = len - suffix;
  for (size_t k = 0; k < suffix; ++k) {
    if (!byte_matches(at(pattern, last + 1 + k), at(path, tail + k), fold)) return false;
  }

  std::string_view middle = pattern.substr(first, last - first + 1);
  std::string_view text = path.substr(first, tail - first);

  // A single star followed by a separator, as in /usr/local/*/bin/**, can only end where the
  // text's first separator is, so that component and the literal bytes after it are matched
  // directly. The result is the automaton's; this only spares its setup for the commonest
  // shape of wildcard. Invariant: `middle` begins and ends with '*'.
  while (middle.size() >= 2 && is_separator(at(middle, 1))) {
    size_t t = 0;
    while (t < text.size() && !is_separator(at(text, t))) ++t;
    size_t k = 1;
    for (; middle[k] != '*'; ++k, ++t) {  // stops: the middle ends with '*'
      if (t == text.size() || !byte_matches(at(middle, k), at(text, t), fold)) return false;
    }
    middle.remove_prefix(k);
    text.remove_prefix(t);
  }

  if (middle.size() == 1) {
    return text.find_first_of("/\\") == std::string_view::npos;
  }
  if (middle.find_first_not_of('*') == std::string_view::npos) return true;
  return match_middle_any_size(middle, text, mode);
}

}  // namespace

GlobMode glob_mode_of(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return GlobMode::kWindows;
  if (path.size() > 2 &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':' && is_separator(at(path, 2))) {
    return GlobMode::kWindows;
  }
  return GlobMode::kExact;
}

namespace glob_internal {

// The literal prefix from the first byte the inline part in glob.h did not settle.
bool match_from(std::string_view pattern, std::string_view path, size_t from, GlobMode mode) {
  const size_t n = pattern.size();
  const size_t len = path.size();
  size_t first = from;
  for (; first < n && pattern[first] != '*'; ++first) {
    if (first >= len) return false;
    // Equal bytes always match ('?' against '?' included): the common case needs no table.
    if (pattern[first] != path[first] &&
        !byte_matches(at(pattern, first), at(path, first), fold_table(mode))) {
      return false;
    }
  }
  if (first == n) return len == n;
  return match_from_first_star(pattern, path, first, mode);
}

}  // namespace glob_internal

bool glob_match(std::string_view pattern, std::string_view path) {
  return glob_match(pattern, path, glob_mode_of(path));
}

}  // namespace tervak::core
