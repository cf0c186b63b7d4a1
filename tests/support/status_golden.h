// The first three lines of `status`, the same whatever the state: golden text shared by the
// unit and end-to-end tests of the status command.
#pragma once

#include <string>

namespace tervak::testing {

#if defined(__APPLE__)
inline constexpr char kStatusBackendLine[] =
    "backend        : macos-endpoint-security (tervak-enforcer enforce) (realtime enforcing: "
    "true)\n";
#else
inline constexpr char kStatusBackendLine[] =
    "backend        : linux-fanotify (tervak-enforcer enforce) (realtime enforcing: true)\n";
#endif

inline std::string status_head() {
  return std::string("tervak-enforcer 0.0.2\n") + kStatusBackendLine +
         "connector      : local (egresses: false)\n";
}

}  // namespace tervak::testing
