// Orders two version texts the way people read build numbers: runs of decimal digits compare by
// their numeric value ("1.9" before "1.10", "007" equal to "7"), every other character by its
// byte value, and a text that is a prefix of the other orders first.
// Pure; any length of digit run is handled without converting it to an integer.
#pragma once

#include <string_view>

namespace tervak::activator {

// -1 when `a` orders before `b`, 0 when they are equal, 1 when after.
int compare_numeric(std::string_view a, std::string_view b);

}  // namespace tervak::activator
