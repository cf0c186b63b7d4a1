#include "state/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tervak::state {

namespace {

// A single write never asks for more than the largest count every platform accepts.
constexpr size_t kMaxWriteChunk = INT_MAX;

Result<void> write_whole(platform::Fs& fs, int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), kMaxWriteChunk));
    TERVAK_ASSIGN_OR_RETURN(const size_t n, fs.write(fd, std::as_bytes(chunk)));
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(n);
  }
  return {};
}

}  // namespace

Result<void> full_flush(platform::Fs& fs, int fd) {
  for (;;) {
    auto r = fs.fsync(fd);
    if (r || r.error().os_errno() != EINTR) return r;
  }
}

namespace {

// The temporary file of an atomic write, just opened as `fd` (owned from here on): refused
// unless it is a plain file, set 0600, filled with `bytes`, flushed to disk and closed. Errors
// name `tmp`.
Result<void> fill_temporary(platform::Fs& fs, int fd, const std::string& tmp,
                            std::span<const uint8_t> bytes) {
  platform::UniqueFd file(fs, fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), "stat " + tmp);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "{} is not a regular file", tmp);
  TERVAK_TRY_CTX(fs.fchmod(file.get(), 0600), "chmod " + tmp);

  TERVAK_TRY_CTX(write_whole(fs, file.get(), bytes), "write " + tmp);
  TERVAK_TRY_CTX(full_flush(fs, file.get()), "flush " + tmp);
  TERVAK_TRY_CTX(file.close(), "close " + tmp);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_state_capped(const std::string& path, platform::Fs& fs) {
  return read_state_capped_at({AT_FDCWD, ""}, path, fs);
}

Result<std::vector<uint8_t>> read_state_capped_at(platform::DirRef dir, const std::string& name,
                                                  platform::Fs& fs) {
  const std::string path = join_path(dir.path, name);
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto fd = dir.fd == AT_FDCWD ? fs.open(name, kFlags) : fs.openat(dir, name, kFlags);
  // The bare OS error: callers put the read of `path` around it.
  if (!fd) return fail(std::move(fd.error()).cause());
  platform::UniqueFd file(fs, *fd);

  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kStateCap) {
    return fail(ErrorKind::kInvalidData, "{} is over the {}-byte state cap", path, kStateCap);
  }

  // The reported size is only a hint (the file may change under us); the limit bounds memory.
  constexpr size_t kLimit = kStateCap + 1;
  std::vector<uint8_t> out(std::min(kLimit, std::max<size_t>(st.st_size + 1, 4096)));
  size_t len = 0;
  while (len < kLimit) {
    if (len == out.size()) out.resize(std::min(kLimit, out.size() * 2));
    TERVAK_ASSIGN_OR_RETURN(
        const size_t n, fs.read(file.get(), std::as_writable_bytes(std::span(out).subspan(len))));
    if (n == 0) break;
    len += n;
  }
  if (len > kStateCap) {
    return fail(ErrorKind::kInvalidData, "{} is over the {}-byte state cap", path, kStateCap);
  }
  out.resize(len);
  return out;
}

Result<void> write_atomic(const std::string& dir, const std::string& name,
                          std::span<const uint8_t> bytes, platform::Fs& fs) {
  const std::string tmp = join_path(dir, "." + name + ".tmp");
  const std::string target = join_path(dir, name);

  // No link following and no blocking: whatever sits at the temporary path is replaced only if
  // it is a plain file of ours, never written through. Created 0600 so the content is never
  // visible under wider bits, and set 0600 again in case an older temporary file had others.
  TERVAK_ASSIGN_OR_RETURN(
      const int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600));
  TERVAK_TRY(fill_temporary(fs, fd, tmp, bytes));

  TERVAK_TRY(fs.rename(tmp, target));

  // The rename is durable only once the directory entry is.
  TERVAK_ASSIGN_OR_RETURN(const int dfd, fs.open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY));
  platform::UniqueFd dir_file(fs, dfd);
  TERVAK_TRY_CTX(full_flush(fs, dir_file.get()), "flush " + dir);
  return dir_file.close();
}

Result<void> write_atomic_at(platform::DirRef dir, const std::string& name,
                             std::span<const uint8_t> bytes, platform::Fs& fs) {
  const std::string tmp_name = "." + name + ".tmp";
  const std::string tmp = join_path(dir.path, tmp_name);

  // As in write_atomic: never written through a link or a special file, created 0600.
  TERVAK_ASSIGN_OR_RETURN(
      const int fd,
      fs.openat(dir, tmp_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600));
  TERVAK_TRY(fill_temporary(fs, fd, tmp, bytes));

  TERVAK_TRY(fs.renameat(dir, tmp_name, dir, name));
  // The rename is durable only once the directory entry is.
  TERVAK_TRY_CTX(full_flush(fs, dir.fd), fmt::format("flush {}", dir.path));
  return {};
}

Result<void> write_atomic(const std::string& dir, const std::string& name, std::string_view bytes,
                          platform::Fs& fs) {
  return write_atomic(dir, name,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), fs);
}

}  // namespace tervak::state
