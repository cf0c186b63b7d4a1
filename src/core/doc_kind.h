// The kind of a signed document.
#pragma once

namespace tervak::core {

enum class DocKind { kPolicy, kPackage };

}  // namespace tervak::core
