// The readable JSON form of an agent-update descriptor, with the payload's own field names
// (the digest as 64 lower-case hexadecimal digits, absent times as null), for inspection.
#pragma once

#include <string>

#include "core/package.h"

namespace tervak::ctl {

// Pretty-printed with two-space indentation and a final newline.
std::string package_to_json(const core::PackageDoc& doc);

}  // namespace tervak::ctl
