#include "eventlog/segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/utf8.h"

namespace tervak::eventlog {

using platform::Fs;
using platform::UniqueFd;

Result<std::vector<Archive>> archives(std::string_view log_path, Fs& fs) {
  auto name = log_file_name(log_path);
  if (!name) return fail(std::move(name.error()));
  const std::string dir = parent_dir(log_path);
  // Archive paths are spelt like the log path, so a bare log name gives bare archive names.
  const size_t slash = log_path.rfind('/');
  const std::string prefix(slash == std::string_view::npos ? std::string_view()
                                                           : log_path.substr(0, slash + 1));

  auto entries = fs.list_dir(dir);
  if (!entries) {
    if (entries.error().os_errno() == ENOENT) return std::vector<Archive>{};
    return fail(std::move(entries.error()).context(fmt::format("read dir {}", dir)));
  }
  std::vector<Archive> out;
  for (const std::string& entry : *entries) {
    if (!core::valid_utf8(entry)) continue;
    const std::optional<uint64_t> number = archive_number(entry, *name);
    if (!number) continue;
    std::string path = prefix + entry;
    // The listing carries no file types, so read each candidate's own status (never through a
    // link): only a regular file can be a sealed segment.
    auto st = fs.lstat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    out.push_back({*number, std::move(path)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Archive& a, const Archive& b) { return a.number < b.number; });
  return out;
}

namespace {

Error tail_too_long() {
  return Error(fmt::format("event log tail record exceeds {} bytes or is corrupt", kReadCap),
               ErrorKind::kInvalidData);
}

// Cuts the file back to `length` bytes and makes the cut durable.
Result<void> truncate_durably(Fs& fs, const std::string& path, uint64_t length) {
  auto fd = fs.open(path, O_WRONLY);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {}", path)));
  UniqueFd file(fs, *fd);
  TERVAK_TRY_CTX(fs.ftruncate(file.get(), static_cast<off_t>(length)),
                 fmt::format("truncate {}", path));
  TERVAK_TRY_CTX(fs.fsync(file.get()), fmt::format("flush {}", path));
  return {};
}

}  // namespace

Result<std::optional<Record>> read_last_record(const std::string& path, bool repair, Fs& fs) {
  auto fd = fs.open(path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::optional<Record>{};
    return fail(std::move(fd.error()).context(fmt::format("open {}", path)));
  }
  UniqueFd file(fs, *fd);
  auto st = fs.fstat(file.get());
  if (!st) return fail(std::move(st.error()).context(fmt::format("stat {}", path)));
  const uint64_t size = static_cast<uint64_t>(st->st_size);
  if (size == 0) return std::optional<Record>{};

  // Only the tail is read: a complete last line is never longer than the read cap.
  const uint64_t start = size >= kReadCap ? size - kReadCap : 0;
  std::string window(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < window.size()) {
    auto n = fs.pread(file.get(), std::as_writable_bytes(std::span(window).subspan(got)),
                      static_cast<off_t>(start + got));
    if (!n) return fail(std::move(n.error()).context(fmt::format("read {}", path)));
    if (*n == 0) break;
    got += *n;
  }
  window.resize(got);
  file.reset();
  if (window.empty()) return std::optional<Record>{};

  if (window.back() != '\n') {
    const size_t last_lf = window.rfind('\n');
    uint64_t new_length = 0;
    if (last_lf != std::string::npos) {
      new_length = start + last_lf + 1;
      window.resize(last_lf + 1);
    } else if (size > kReadCap) {
      return fail(tail_too_long());
    } else {
      window.clear();
    }
    if (repair) {
      TERVAK_TRY_CTX(truncate_durably(fs, path, new_length),
                     fmt::format("repair torn tail of {}", path));
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kTornTailNote.size()), kTornTailNote.data());
    }
    if (new_length == 0) return std::optional<Record>{};
  }

  // Blank lines at the end are not records; skip them to reach the last line that has text.
  std::string_view rest(window);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const size_t lf = rest.rfind('\n');
  std::string_view line;
  if (lf != std::string_view::npos) {
    line = rest.substr(lf + 1);
  } else if (size > kReadCap) {
    return fail(tail_too_long());
  } else {
    line = rest;
  }
  if (line.empty()) return std::optional<Record>{};
  auto record = parse_record(line);
  if (!record) {
    return fail(
        std::move(record.error()).context("event log tail is corrupt (possible tampering)"));
  }
  return std::optional<Record>(std::move(*record));
}

}  // namespace tervak::eventlog
