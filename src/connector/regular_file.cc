#include "connector/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

namespace tervak::connector {

namespace {

// Keeps `file` only when it is a regular file.
Result<std::optional<platform::UniqueFd>> vet_regular(platform::Fs& fs, platform::UniqueFd file,
                                                      const std::string& path) {
  auto st = fs.fstat(file.get());
  if (!st) return fail(std::move(st.error()).context(fmt::format("stat {}", path)));
  if (!S_ISREG(st->st_mode)) return fail("{} is not a regular file", path);
  return std::optional<platform::UniqueFd>(std::move(file));
}

}  // namespace

Result<std::optional<platform::UniqueFd>> open_regular(platform::Fs& fs, const std::string& path) {
  return open_regular_at(fs, AT_FDCWD, path, path);
}

Result<std::optional<platform::UniqueFd>> open_regular_at(platform::Fs& fs, int dirfd,
                                                          const std::string& name,
                                                          const std::string& path) {
  // open() and openat() are separate seams; a path-based caller keeps going through open().
  auto fd = dirfd == AT_FDCWD ? fs.open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
                              : fs.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::nullopt;
    return fail(std::move(fd.error()).context(fmt::format("open {}", path)));
  }
  return vet_regular(fs, platform::UniqueFd(fs, *fd), path);
}

Result<std::string> read_capped(platform::Fs& fs, int fd, const std::string& path, size_t cap) {
  // Grows by chunks rather than trusting a size hint: the file can change while it is read.
  constexpr size_t kChunk = 64 * 1024;
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string out;
  while (out.size() < limit) {
    const size_t old = out.size();
    const size_t want = std::min(limit - old, kChunk);
    out.resize(old + want);
    auto n = fs.read(fd, std::as_writable_bytes(std::span(out.data() + old, want)));
    if (!n) return fail(std::move(n.error()).context(fmt::format("read {}", path)));
    out.resize(old + *n);
    if (*n == 0) break;
  }
  if (out.size() > cap) return fail("{} is over the {}-byte cap", path, cap);
  return out;
}

Result<std::optional<std::string>> read_regular_capped(platform::Fs& fs, const std::string& path) {
  auto file = open_regular(fs, path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return std::nullopt;
  auto bytes = read_capped(fs, (*file)->get(), path, kBundleCapBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tervak::connector
