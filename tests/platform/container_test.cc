/*
 * Feeds sets of container signs to container_from and checks which manager it names, or that it
 * names none. The rows also fix the precedence of the host-side file over systemd's record, and
 * the trimming of trailing newlines.
 */
#include "platform/container.h"

#include <gtest/gtest.h>

#include <string>

namespace tervak::platform {
namespace {

using namespace std::string_literals;

TEST(ContainerFrom, FirstSignPresentNamesTheManager) {
  struct Case {
    const char* name;
    ContainerSigns signs;
    std::optional<std::string> want;
  };
  // The environment strings need the s suffix: built from a plain literal, they would end at the
  // first NUL and lose the container entry.
  const Case cases[] = {
      {"no sign", {}, std::nullopt},
      {"host-side file", {.run_host_manager = "systemd-nspawn\n"}, "systemd-nspawn"},
      {"systemd's own record", {.run_systemd = "lxc\n"}, "lxc"},
      {"host file before systemd's",
       {.run_host_manager = "docker\n", .run_systemd = "systemd-nspawn\n"},
       "docker"},
      {"blank host file falls through", {.run_host_manager = " \n", .run_systemd = "lxc"}, "lxc"},
      {"pid 1's environment",
       {.pid1_environ = "HOME=/\0container=podman\0TERM=linux\0"s},
       "podman"},
      {"environment without the variable", {.pid1_environ = "HOME=/\0TERM=linux\0"s}, std::nullopt},
      {"a variable that only ends in container=",
       {.pid1_environ = "notcontainer=x\0"s},
       std::nullopt},
      {"docker's marker file", {.dockerenv = true}, "docker"},
      {"podman's marker file", {.containerenv = true}, "podman"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(container_from(c.signs), c.want);
  }
}

}  // namespace
}  // namespace tervak::platform
