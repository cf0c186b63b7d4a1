// The reporting side of LocalConnector: one JSON file per batch in <inbox>/spool, made visible
// by a rename only once its content is on stable storage.

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "connector/local_connector.h"
#include "records/serialize.h"

namespace tervak::connector {

namespace {

constexpr size_t kMaxHostChars = 64;

// Per process: every attempt takes a new number, so concurrent reports never share a name and
// a number consumed by a failed attempt is never reused.
std::atomic<uint64_t> g_report_seq{0};

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// mkdir -p: creates `path` and any missing parents with mode 0777 (reduced by the umask). An
// existing directory, or a link to one, is fine; the caller vets what it found.
Result<void> create_dirs(platform::Fs& fs, const std::string& path) {
  auto made = fs.mkdir(path, 0777);
  if (made) return {};
  if (made.error().os_errno() == ENOENT) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) {
      TERVAK_TRY(create_dirs(fs, parent));
      made = fs.mkdir(path, 0777);
      if (made) return {};
    }
  }
  // Lost a race with another creator, or the path already existed.
  auto st = fs.stat(path);
  if (st && S_ISDIR(st->st_mode)) return {};
  return fail(std::move(made.error()));
}

// Steps from the creation of the temporary file to the directory flush, every one relative to
// `dir`, the spool directory opened once after it was vetted. On failure the caller removes the
// temporary file. Errors are the bare OS error: the caller names the spool.
Result<void> write_durably(platform::Fs& fs, platform::DirRef dir, const std::string& tmp_name,
                           const std::string& final_name, std::string_view content) {
  auto fd = fs.openat(dir, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd.error()).cause());
  platform::UniqueFd file(fs, *fd);
  TERVAK_TRY(platform::write_all(fs, file.get(), content));
  TERVAK_TRY(fs.fsync(file.get()));
  TERVAK_TRY(file.close());
  if (auto renamed = fs.renameat(dir, tmp_name, dir, final_name); !renamed) {
    return fail(std::move(renamed.error()).cause());
  }
  TERVAK_TRY(fs.fsync(dir.fd));
  return {};
}

}  // namespace

std::string report_host_component(std::string_view host_id) {
  std::string out;
  for (char c : host_id) {
    if (out.size() == kMaxHostChars) break;
    if (host_char(c)) out.push_back(c);
  }
  return out.empty() ? "host" : out;
}

std::string report_file_name(std::string_view host_id, int64_t sent_at, uint64_t nanos,
                             uint64_t seq) {
  const std::string stem = fmt::format("{}-{}", report_host_component(host_id), sent_at);
  return fmt::format("report-{}-{}-{}.json", stem, nanos, seq);
}

Result<void> LocalConnector::report(const records::ReportBatch& batch) {
  const std::string dir = spool_dir();

  // What the spool reports is the OS error under its own words: "create <spool>" whichever
  // directory on the way could not be made, and nothing more for the status and the open.
  if (auto created = create_dirs(fs_, dir); !created) {
    return fail(std::move(created.error()).cause().context(fmt::format("create {}", dir)));
  }

  // A link here could aim the spool, and the chmod below, anywhere on the host.
  auto st = fs_.lstat(dir);
  if (!st) return fail(std::move(st.error()).cause());
  if (S_ISLNK(st->st_mode)) return fail("{} is a symlink; refusing to spool through it", dir);
  // Whoever can write the inbox can swap the spool for a link after the check above, so the
  // path is resolved exactly once more: a link put there since fails this open, and from here
  // on every call goes through the descriptor, never through the path.
  auto opened = fs_.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return fail(std::move(opened.error()).cause());
  platform::UniqueFd spool(fs_, *opened);
  TERVAK_ASSIGN_OR_RETURN(const struct stat dst, fs_.fstat(spool.get()));
  if (!S_ISDIR(dst.st_mode)) return fail(Error::os(ENOTDIR));
  // The inbox is writable by others, so a spool directory may have been made there in advance
  // by another user. Its owner could read, delete or forge reports whatever its mode, and could
  // change the mode back: only a spool of our own (or root's) is written to, and one of
  // someone else's is left exactly as it is.
  const uid_t euid = accounts_.effective_uid();
  if (dst.st_uid != 0 && dst.st_uid != euid) {
    return fail(ErrorKind::kPermissionDenied,
                "{} is owned by uid {}, not root or this process (uid {}); refusing to spool into "
                "it",
                dir, dst.st_uid, euid);
  }
  TERVAK_TRY(fs_.fchmod(spool.get(), 0700));

  const uint64_t nanos = clock_.unix_nanos();
  const uint64_t seq = g_report_seq.fetch_add(1, std::memory_order_relaxed);
  const std::string name = report_file_name(batch.host_id, batch.sent_at, nanos, seq);
  const std::string tmp_name = fmt::format(".{}.tmp", name);

  const std::string content = records::to_pretty_json(batch);
  auto written = write_durably(fs_, {spool.get(), dir}, tmp_name, name, content);
  if (!written) {
    (void)fs_.unlinkat({spool.get(), dir}, tmp_name, 0);
    return fail(std::move(written.error()).context(fmt::format("write report to {}", dir)));
  }
  return {};
}

}  // namespace tervak::connector
