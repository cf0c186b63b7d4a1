// Whether this process runs inside a container, read from the signs container managers leave
// for the programs inside. Inside one, the whole-file-system marks of `enforce`'s default mode
// may reach file systems the container shares with its host (nspawn bind-mounts files of the
// host's disk under /run/host, for one), so the host's programs would be judged by this
// container's policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervak::platform {

// What the detection reads, each nullopt when absent or unreadable; split from the reading so
// the decision is tested without a container.
struct ContainerSigns {
  std::optional<std::string> run_host_manager{};  // /run/host/container-manager
  std::optional<std::string> run_systemd{};       // /run/systemd/container
  std::optional<std::string> pid1_environ{};      // /proc/1/environ (NUL-separated)
  bool dockerenv = false;                         // /.dockerenv exists
  bool containerenv = false;                      // /run/.containerenv exists
};

// The container manager's name ("systemd-nspawn", "docker", "lxc", …; "container" when only
// its presence is known), or nullopt outside a container. The first sign present decides, in
// the order of the fields above.
std::optional<std::string> container_from(const ContainerSigns& signs);

// Reads the signs of this machine.
ContainerSigns read_container_signs();

inline std::optional<std::string> detect_container() {
  return container_from(read_container_signs());
}

}  // namespace tervak::platform
