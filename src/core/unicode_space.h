// Trimming of Unicode white space from text read from files and the environment (strict UTF-8
// validation is core::valid_utf8). Pure functions over bytes; safe on any input, including NUL
// bytes and invalid UTF-8.
#pragma once

#include <string_view>

namespace tervak::core {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without leading and trailing Unicode white space. Trimming stops at the first byte that
// does not begin a well-formed sequence, so invalid input is returned as it is, never split.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tervak::core
