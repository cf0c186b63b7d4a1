/*
 * Puts an output in place in two steps: stage writes and flushes a temporary file beside the
 * target, and commit renames it over the target and flushes the directory. write_output runs both
 * in one go. temp_ names the file still to be removed; it is emptied wherever that file is
 * renamed, unlinked or handed to another object, so the destructor does not unlink it again.
 */
#include "ctl/output_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace tervak::ctl {

namespace {

// Distinguishes temporary files of one process; the pid distinguishes processes.
std::atomic<uint64_t> temp_counter{0};

// Flushing a file does not make its directory entry durable, so the directory is opened and
// flushed as well.
Result<void> flush_dir(platform::Fs& fs, const std::string& dir) {
  TERVAK_ASSIGN_OR_RETURN(const int fd, fs.open(dir, O_RDONLY | O_DIRECTORY));
  platform::UniqueFd d(fs, fd);
  TERVAK_TRY_CTX(fs.fsync(d.get()), fmt::format("flush {}", dir));
  return {};
}

}  // namespace

// The result can always be opened as a directory name: "key" gives ".", "/key" gives "/" rather
// than an empty string, and "out/key" gives "out".
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<StagedFile> StagedFile::stage(platform::Fs& fs, std::string path,
                                     std::span<const uint8_t> bytes, mode_t mode) {
  const std::string context = fmt::format("write {}", path);
  // The temporary file shares the target's directory because rename cannot cross file systems. For
  // out/a.bin and pid 42 the first name is out/.a.bin.tmp-42-0.
  const std::string prefix = fmt::format("{}/.{}.tmp-{}-", dir_of(path), base_of(path), ::getpid());
  Result<int> fd = fail("unreachable");
  std::string temp;
  // A leftover of a crashed run may hold a name; take the next one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix + std::to_string(temp_counter.fetch_add(1));
    fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another try; other errors end the loop at once.
    if (fd || fd.error().os_errno() != EEXIST) break;
  }
  if (!fd) {
    return fail(
        std::move(fd.error()).cause().context(fmt::format("create {}", temp)).context(context));
  }
  // From here the destructor removes the temporary file, so the return on a failed write needs no
  // cleanup. path and temp are moved from and must not be used below.
  StagedFile staged(fs, std::move(path), std::move(temp));
  platform::UniqueFd file(fs, *fd);
  auto written = [&]() -> Result<void> {
    TERVAK_TRY(fs.fchmod(file.get(), mode));
    TERVAK_TRY(platform::write_all(fs, file.get(), std::as_bytes(bytes)));
    TERVAK_TRY(fs.fsync(file.get()));
    // Closing here, not in the destructor, lets a close error fail the stage.
    return file.close();
  }();
  if (!written) return fail(std::move(written.error()).context(context));
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fs_(other.fs_), path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) (void)fs_->unlink(temp_);
}

Result<void> StagedFile::commit(Replace replace) {
  const std::string context = fmt::format("write {}", path_);
  bool claimed = false;
  if (replace == Replace::kNever) {
    // The exclusive create is the atomic "does it exist" test; the rename then replaces only
    // the empty file made here.
    auto claim = fs_->open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!claim) {
      if (claim.error().os_errno() == EEXIST) {
        (void)fs_->unlink(std::exchange(temp_, {}));
        return fail(ErrorKind::kAlreadyExists, "{} exists; refusing to overwrite it", path_);
      }
      (void)fs_->unlink(std::exchange(temp_, {}));
      return fail(std::move(claim.error())
                      .cause()
                      .context(fmt::format("create {}", path_))
                      .context(context));
    }
    (void)fs_->close(*claim);
    // Records that path_ is now the empty file made above, so a failed rename must remove it.
    // Without a claim, path_ may be an older file that has to stay.
    claimed = true;
  }
  if (auto renamed = fs_->rename(temp_, path_); !renamed) {
    (void)fs_->unlink(std::exchange(temp_, {}));
    if (claimed) (void)fs_->unlink(path_);
    return fail(std::move(renamed.error())
                    .cause()
                    .context(fmt::format("rename into {}", path_))
                    .context(context));
  }
  // Cleared before the flush because the temporary name no longer exists. If the flush fails,
  // commit returns an error although the new file is already in place.
  temp_.clear();
  // The file is complete and in place; only its directory entry may not be durable yet.
  TERVAK_TRY_CTX(flush_dir(*fs_, dir_of(path_)), context);
  return {};
}

Result<void> write_output(platform::Fs& fs, const std::string& path, std::span<const uint8_t> bytes,
                          mode_t mode, Replace replace) {
  TERVAK_ASSIGN_OR_RETURN(auto staged, StagedFile::stage(fs, path, bytes, mode));
  return staged.commit(replace);
}

Result<void> write_output(platform::Fs& fs, const std::string& path, std::string_view bytes,
                          mode_t mode, Replace replace) {
  return write_output(fs, path,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mode,
                      replace);
}

}  // namespace tervak::ctl
