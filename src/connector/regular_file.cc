/*
 * Turns a path, or a name inside an already opened directory, into a vetted descriptor or the
 * file's bytes, keeping absence apart from failure. Both open functions hand the raw result to
 * vet_opened, which maps ENOENT to an empty optional and sends a new descriptor on to vet_regular.
 * read_regular_capped chains open_regular and read_capped.
 */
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
  // The status is taken from the descriptor, not the path, so the file checked is the file read
  // even if the path changes meanwhile.
  TERVAK_ASSIGN_OR_RETURN(auto st, fs.fstat(file.get()), fmt::format("stat {}", path));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", path);
  return std::optional<platform::UniqueFd>(std::move(file));
}

// An open of a file to be vetted: absent when it does not exist.
Result<std::optional<platform::UniqueFd>> vet_opened(platform::Fs& fs, Result<int> fd,
                                                     const std::string& path) {
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::nullopt;
    return fail(std::move(fd.error()));
  }
  return vet_regular(fs, platform::UniqueFd(fs, *fd), path);
}

}  // namespace

Result<std::optional<platform::UniqueFd>> open_regular(platform::Fs& fs, const std::string& path) {
  // The type check can run only after the open returns, and without O_NONBLOCK opening a FIFO
  // would wait for a writer.
  return vet_opened(fs, fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), path);
}

Result<std::optional<platform::UniqueFd>> open_regular_at(platform::Fs& fs, platform::DirRef dir,
                                                          const std::string& name) {
  return vet_opened(fs, fs.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
                    platform::join_path(dir.path, name));
}

Result<std::string> read_capped(platform::Fs& fs, int fd, const std::string& path, size_t cap) {
  // Grows by chunks rather than trusting a size hint: the file can change while it is read.
  constexpr size_t kChunk = 64 * 1024;
  // The extra byte tells a full file from an oversized one: with cap 10, reading 11 bytes means
  // too long. SIZE_MAX + 1 would wrap to 0 and read nothing.
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string out;
  while (out.size() < limit) {
    const size_t old = out.size();
    const size_t want = std::min(limit - old, kChunk);
    out.resize(old + want);
    TERVAK_ASSIGN_OR_RETURN(auto n,
                            fs.read(fd, std::as_writable_bytes(std::span(out.data() + old, want))),
                            fmt::format("read {}", path));
    // A read may return less than asked; trimming makes the next chunk start right after the bytes
    // that arrived.
    out.resize(old + n);
    if (n == 0) break;
  }
  if (out.size() > cap) return fail("{} is over the {}-byte cap", path, cap);
  return out;
}

Result<std::optional<std::string>> read_regular_capped(platform::Fs& fs, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto file, open_regular(fs, path));
  if (!file) return std::nullopt;
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_capped(fs, file->get(), path, kBundleCapBytes));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tervak::connector
