// The activator's fixed texts that depend on the host: where an administrator approves an
// extension, the name of the framework's error domain, and the hint for a request that needs
// authorization. On this host the framework is the registry stand-in and root is the authority.
#pragma once

namespace tervak::activator {

inline constexpr char kUsage[] =
    "usage: Tervak activate [--allow-downgrade] | deactivate | status\n";
inline constexpr char kApprovalLine[] =
    "awaiting approval: an administrator (root) must approve the extension";
inline constexpr char kErrorDomain[] = "ExtensionRegistryError";
inline constexpr char kAuthorizationHint[] =
    "run it as root (for example with sudo), or use your configuration management";

}  // namespace tervak::activator
