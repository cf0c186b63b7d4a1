// The kind of a signed document: a policy, or an agent-update descriptor (a package).
#pragma once

namespace tervak::core {

enum class DocKind { kPolicy, kPackage };

}  // namespace tervak::core
