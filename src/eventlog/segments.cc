#include "eventlog/segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/utf8.h"
#include "eventlog/log_file.h"

namespace tervak::eventlog {

using platform::Fs;
using platform::UniqueFd;

Result<std::vector<Archive>> archives(std::string_view log_path, Fs& fs) {
  TERVAK_ASSIGN_OR_RETURN(auto name, log_file_name(log_path));
  const std::string dir = parent_dir(log_path);
  // Archive paths are spelt like the log path, so a bare log name gives bare archive names.
  const size_t slash = log_path.rfind('/');
  const std::string prefix(slash == std::string_view::npos ? std::string_view()
                                                           : log_path.substr(0, slash + 1));

  auto entries = fs.list_dir(dir);
  if (!entries) {
    if (entries.error().os_errno() == ENOENT) return std::vector<Archive>{};
    return fail(std::move(entries.error()).cause().context(fmt::format("read dir {}", dir)));
  }
  std::vector<Archive> out;
  for (const std::string& entry : *entries) {
    if (!core::valid_utf8(entry)) continue;
    const std::optional<uint64_t> number = archive_number(entry, name);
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

// The last min(length, kReadCap) bytes of the first `length` bytes of the file, and where they
// start.
struct Window {
  uint64_t start = 0;
  std::string bytes;
};

Result<Window> read_window(Fs& fs, int fd, const std::string& path, uint64_t length) {
  Window w;
  w.start = length >= kReadCap ? length - kReadCap : 0;
  w.bytes.assign(static_cast<size_t>(length - w.start), '\0');
  size_t got = 0;
  while (got < w.bytes.size()) {
    TERVAK_ASSIGN_OR_RETURN(auto n,
                            fs.pread(fd, std::as_writable_bytes(std::span(w.bytes).subspan(got)),
                                     static_cast<off_t>(w.start + got)),
                            fmt::format("read {}", path));
    if (n == 0) break;
    got += n;
  }
  w.bytes.resize(got);
  return w;
}

// Cuts the open file back to `length` bytes and makes the cut durable. Only ever through the
// descriptor that was opened without following a link and checked to be a regular file: a
// second open by path could reach a file swapped in meanwhile.
Result<void> truncate_durably(Fs& fs, int fd, const std::string& path, uint64_t length) {
  TERVAK_TRY_CTX(fs.ftruncate(fd, static_cast<off_t>(length)), fmt::format("truncate {}", path));
  TERVAK_TRY_CTX(fs.fsync(fd), fmt::format("flush {}", path));
  return {};
}

}  // namespace

Result<std::optional<Record>> read_last_record(const std::string& path, bool repair, Fs& fs) {
  // Opened for writing only when it may have to be repaired, so the cut goes through the very
  // descriptor that was vetted.
  auto opened = open_log_file(fs, path, repair ? O_RDWR : O_RDONLY);
  if (!opened) {
    if (opened.error().os_errno() == ENOENT) return std::optional<Record>{};
    return fail(std::move(opened.error()));
  }
  UniqueFd file = std::move(*opened);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), fmt::format("stat {}", path));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return std::optional<Record>{};

  // Only the tail is read: a complete last line is never longer than the read cap.
  TERVAK_ASSIGN_OR_RETURN(Window w, read_window(fs, file.get(), path, size));
  if (w.bytes.empty()) return std::optional<Record>{};

  if (w.bytes.back() != '\n') {
    const size_t last_lf = w.bytes.rfind('\n');
    uint64_t new_length = 0;
    if (last_lf != std::string::npos) {
      new_length = w.start + last_lf + 1;
    } else if (size > kReadCap) {
      return fail(tail_too_long());
    }
    if (repair) {
      TERVAK_TRY_CTX(truncate_durably(fs, file.get(), path, new_length),
                     fmt::format("repair torn tail of {}", path));
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kTornTailNote.size()), kTornTailNote.data());
    }
    if (new_length == 0) return std::optional<Record>{};
    // The last complete line may begin before the old window did (a long record followed by a
    // long torn fragment), so the window is read again, ending at the new length.
    size = new_length;
    TERVAK_ASSIGN_OR_RETURN(w, read_window(fs, file.get(), path, size));
  }
  file.reset();
  const std::string& window = w.bytes;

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
  TERVAK_ASSIGN_OR_RETURN(Record record, parse_record(line),
                          "event log tail is corrupt (possible tampering)");
  return std::optional<Record>(std::move(record));
}

}  // namespace tervak::eventlog
