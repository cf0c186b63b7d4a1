// The process of Tervak: wires the registry-backed framework, the delegate on standard output
// and error, and the main queue, submits the one request and parks until a closing callback
// exits.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "activator/activator.h"
#include "activator/build_config.h"
#include "activator/registry_manager.h"

namespace {

// The agent's executable beside this program's own (resolved through /proc, so a link to the
// activator still finds the real installation). Empty when the program's path is unknown,
// which fails an activation through the framework.
std::string agent_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + tervak::activator::kAgentExecutableName;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervak::activator;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* env_root = std::getenv("TERVAK_EXTENSIONS_ROOT");
  const std::string root =
      env_root != nullptr && *env_root != '\0' ? env_root : kDefaultExtensionsRoot;

  static MainQueue queue;
  static const Io io{std::cout, std::cerr, [](int status) {
                       std::cout.flush();
                       std::exit(status);
                     }};
  static Delegate delegate(io);
  static RegistryManager manager(
      root, OfferedExtension{agent_executable(), kExtensionShortVersion, kExtensionBuildNumber},
      ::geteuid());

  if (const int status = submit(args, kExtensionIdentifier, manager, queue, delegate, io);
      status != 0) {
    return status;
  }
  queue.run();  // returns only if the queue is stopped, which nothing here does
  return 0;
}
