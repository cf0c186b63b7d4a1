#include "ctl/input_file.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "connector/regular_file.h"
#include "core/crypto.h"

namespace tervak::ctl {

Result<platform::UniqueFd> open_input(platform::Fs& fs, const std::string& path) {
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {}", path)));
  platform::UniqueFd file(fs, *fd);
  auto st = fs.fstat(file.get());
  if (!st) return fail(std::move(st.error()).context(fmt::format("stat {}", path)));
  if (!S_ISREG(st->st_mode)) {
    return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  }
  return file;
}

Result<std::string> read_input(platform::Fs& fs, const std::string& path, size_t cap) {
  auto file = open_input(fs, path);
  if (!file) return fail(std::move(file.error()));
  return connector::read_capped(fs, file->get(), path, cap);
}

Result<Measured> measure_file(platform::Fs& fs, const std::string& path) {
  auto file = open_input(fs, path);
  if (!file) return fail(std::move(file.error()));
  core::Sha256Hasher hasher;
  std::vector<uint8_t> buf(1 << 20);
  Measured m;
  for (;;) {
    auto n = fs.read(file->get(), std::as_writable_bytes(std::span(buf)));
    if (!n) return fail(std::move(n.error()).context(fmt::format("read {}", path)));
    if (*n == 0) break;
    hasher.update(std::span(buf).first(*n));
    m.size += *n;
  }
  m.sha256 = hasher.finish();
  return m;
}

}  // namespace tervak::ctl
