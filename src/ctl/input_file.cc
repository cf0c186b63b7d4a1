/*
 * Opens and reads files the operator named, in bounded memory. Both readers go through open_input,
 * which hands back an owned descriptor only for a regular file. read_input then returns the
 * content up to a cap, while measure_file streams the file through a fixed buffer and keeps just
 * its length and digest.
 */
#include "ctl/input_file.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "connector/regular_file.h"
#include "core/crypto.h"

namespace tervak::ctl {

Result<platform::UniqueFd> open_input(platform::Fs& fs, const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could refuse it.
  TERVAK_ASSIGN_OR_RETURN(const int fd, fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  platform::UniqueFd file(fs, fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), fmt::format("stat {}", path));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  }
  return file;
}

Result<std::string> read_input(platform::Fs& fs, const std::string& path, size_t cap) {
  TERVAK_ASSIGN_OR_RETURN(auto file, open_input(fs, path));
  return connector::read_capped(fs, file.get(), path, cap);
}

Result<Measured> measure_file(platform::Fs& fs, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto file, open_input(fs, path));
  core::Sha256Hasher hasher;
  std::vector<uint8_t> buf(1 << 20);
  Measured m;
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(const size_t n,
                            fs.read(file.get(), std::as_writable_bytes(std::span(buf))),
                            fmt::format("read {}", path));
    if (n == 0) break;
    hasher.update(std::span(buf).first(n));
    m.size += n;
  }
  m.sha256 = hasher.finish();
  return m;
}

}  // namespace tervak::ctl
