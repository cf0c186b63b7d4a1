/*
 * Collects container signs from a few well-known files, then picks a name from them without
 * touching the file system again. Signs that carry a name are tried before the two bare marker
 * files, and one that is present but blank gives way to the next.
 */
#include "platform/container.h"

#include <unistd.h>

#include <fstream>

namespace tervak::platform {

namespace {

// The first line, without surrounding blanks; nullopt for an empty or blank one.
std::optional<std::string> first_word(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_small(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps just the bytes read, at most 64 KiB; an empty file gives an empty string, not nullopt.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

std::optional<std::string> container_from(const ContainerSigns& signs) {
  for (const auto* file : {&signs.run_host_manager, &signs.run_systemd}) {
    if (*file) {
      if (auto name = first_word(**file)) return name;
    }
  }
  if (signs.pid1_environ) {
    std::string_view env = *signs.pid1_environ;
    while (!env.empty()) {
      const size_t end = env.find('\0');
      const std::string_view entry = env.substr(0, end);
      if (entry.starts_with("container=")) {
        // Skips the ten characters of `container=`, so `container=lxc` gives "lxc"; a blank value
        // lets the scan go on.
        if (auto name = first_word(entry.substr(10))) return name;
      }
      // A last entry without a NUL ends the scan here; npos + 1 would wrap to 0 and the loop would
      // never advance.
      if (end == std::string_view::npos) break;
      env.remove_prefix(end + 1);
    }
  }
  if (signs.dockerenv) return "docker";
  if (signs.containerenv) return "podman";
  return std::nullopt;
}

ContainerSigns read_container_signs() {
  ContainerSigns s;
  s.run_host_manager = read_small("/run/host/container-manager");
  s.run_systemd = read_small("/run/systemd/container");
  s.pid1_environ = read_small("/proc/1/environ");
  s.dockerenv = ::access("/.dockerenv", F_OK) == 0;
  s.containerenv = ::access("/run/.containerenv", F_OK) == 0;
  return s;
}

}  // namespace tervak::platform
