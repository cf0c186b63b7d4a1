/*
 * Drops a leading "[json." tag, up to its "] ", by narrowing the caller's view.
 */
#include "core/json_error.h"

namespace tervak::core {

std::string_view json_error_cause(std::string_view what) {
  if (const auto end = what.find("] "); what.starts_with("[json.") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return what;
}

}  // namespace tervak::core
