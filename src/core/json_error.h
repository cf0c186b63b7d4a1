// The part of a JSON library error a person needs.
#pragma once

#include <string_view>

namespace tervak::core {

// The library's parse-error text without its own error code: "[json.exception.parse_error.101]
// parse error at line 1, column 2: ..." gives "parse error at line 1, column 2: ...". Any other
// text is returned whole.
std::string_view json_error_cause(std::string_view what);

}  // namespace tervak::core
