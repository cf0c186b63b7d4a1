#include "state/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "connector/local_connector.h"
#include "eventlog/log_file.h"
#include "eventlog/log_format.h"
#include "eventlog/segments.h"
#include "platform/diag.h"
#include "state/store_io.h"
#include "state/store_lock.h"

namespace tervak::state {

namespace {

constexpr core::DocKind kAllKinds[] = {core::DocKind::kPolicy, core::DocKind::kPackage};

constexpr char kChownHint[] =
    "the enforcer needs CAP_CHOWN or membership of the reader group (systemd: "
    "SupplementaryGroups=<group>)";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// mkdir -p: creates `path` with mode `leaf_mode` and every missing parent with mode 0777 (the
// umask applies to both). An existing directory, or a link to one, is fine; anything else in
// the way is an error. The caller vets what it finds there.
Result<void> create_dir_all(platform::Fs& fs, const std::string& path, mode_t leaf_mode) {
  if (path.empty()) return {};
  auto made = fs.mkdir(path, leaf_mode);
  if (made) return {};
  if (made.error().os_errno() == ENOENT) {
    const std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
      TERVAK_TRY(create_dir_all(fs, parent, 0777));
      made = fs.mkdir(path, leaf_mode);
      if (made) return {};
    }
  }
  // Created by someone else meanwhile, or there already.
  if (auto st = fs.stat(path); st && S_ISDIR(st->st_mode)) return {};
  return std::unexpected(std::move(made.error()));
}

// The data and state directories decide where floors, the lock and the event log live: one that
// another user owns, or that group or others may write, lets them plant links or swap files
// under the agent, so the store refuses to start there. The reader group's 0750 on `<data>` is
// read-only for the group and passes.
Result<void> vet_directory(const struct stat& st, const std::string& path, uid_t euid) {
  if ((st.st_mode & 022) != 0) {
    return fail(ErrorKind::kPermissionDenied,
                "{} is group/world-writable; refusing to start (the state and the event log must "
                "not be tamperable)",
                path);
  }
  if (st.st_uid != 0 && st.st_uid != euid) {
    return fail(ErrorKind::kPermissionDenied,
                "{} is owned by uid {}, not root or this process (uid {}); refusing to start", path,
                st.st_uid, euid);
  }
  return {};
}

// Opens `<data>` (following a link unless `nofollow`; the reader-group path has always refused
// one there) and vets the directory it got. Absent when `missing_ok` and nothing is there.
Result<std::optional<platform::UniqueFd>> open_data_dir(platform::Fs& fs, const std::string& data,
                                                        bool nofollow, bool missing_ok,
                                                        uid_t euid) {
  const std::string path = data.empty() ? "." : data;
  auto fd = fs.open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (!fd) {
    if (missing_ok && fd.error().os_errno() == ENOENT) return std::nullopt;
    return fail(std::move(fd.error()));
  }
  platform::UniqueFd dir(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(dir.get()), "stat " + data);
  TERVAK_TRY(vet_directory(st, data, euid));
  return std::optional<platform::UniqueFd>(std::move(dir));
}

// Opens `state` inside the data directory `data`, never through a link, and vets it. Absent
// when `missing_ok` and it does not exist.
Result<std::optional<platform::UniqueFd>> open_state_dir(platform::Fs& fs, platform::DirRef data,
                                                         bool missing_ok, uid_t euid) {
  const std::string dir = join_path(data.path, "state");
  auto fd = fs.openat(data, "state", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    const int err = fd.error().os_errno();
    if (missing_ok && err == ENOENT) return std::nullopt;
    // A link fails the no-follow directory open (ELOOP or ENOTDIR); name it for what it is.
    if (auto lst = fs.lstat(dir); lst && S_ISLNK(lst->st_mode)) {
      return fail(ErrorKind::kPermissionDenied, "{} is a symlink; refusing", dir);
    }
    return fail(std::move(fd.error()));
  }
  platform::UniqueFd state(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(state.get()), "stat " + dir);
  TERVAK_TRY(vet_directory(st, dir, euid));
  return std::optional<platform::UniqueFd>(std::move(state));
}

Result<void> fchmod_retrying(platform::Fs& fs, int fd, mode_t mode) {
  for (;;) {
    auto r = fs.fchmod(fd, mode);
    if (r || r.error().os_errno() != EINTR) return r;
  }
}

// Gives one event log file to the reader group, readable by it and by nobody else.
Result<void> share_file(platform::Fs& fs, int fd, const std::string& path, gid_t gid) {
  const std::string ctx = fmt::format("share {} ({})", path, kChownHint);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(fd), ctx);
  if (st.st_gid != gid) TERVAK_TRY_CTX(fs.fchown(fd, static_cast<uid_t>(-1), gid), ctx);
  if ((st.st_mode & 07777) != 0640) TERVAK_TRY_CTX(fchmod_retrying(fs, fd, 0640), ctx);
  return {};
}

// `<data>` (open at `datafd`) becomes 0750 with the reader group, and so do the event log files
// (0640). The state and trust directories keep their own 0700 and are never shared.
Result<void> share_with_reader_group(platform::Fs& fs, int datafd, const std::string& data,
                                     gid_t gid) {
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(datafd), "stat " + data);
  if (st.st_gid != gid) {
    TERVAK_TRY_CTX(fs.fchown(datafd, static_cast<uid_t>(-1), gid),
                   fmt::format("chgrp {} ({})", data, kChownHint));
  }
  if ((st.st_mode & 07777) != 0750) {
    TERVAK_TRY_CTX(fchmod_retrying(fs, datafd, 0750), "chmod " + data);
  }

  const std::string active = eventlog::active_path(data);
  TERVAK_ASSIGN_OR_RETURN(auto archives, eventlog::archives(active, fs));
  std::vector<std::string> files;
  for (auto& archive : archives) files.push_back(std::move(archive.path));
  if (auto lst = fs.lstat(active); lst && S_ISREG(lst->st_mode)) files.push_back(active);
  files.push_back(eventlog::base_path(active));

  for (const auto& path : files) {
    // Never through a link: as root, a chgrp and chmod through one would open any file.
    auto file = eventlog::open_log_file(fs, path, O_RDONLY);
    if (!file) {
      if (file.error().os_errno() == ENOENT) continue;  // absent
      return std::unexpected(std::move(file.error()));
    }
    TERVAK_TRY(share_file(fs, file->get(), path, gid));
  }
  return {};
}

// Whether something is at `path`, following links. Only a definite "absent" counts as absent:
// a path whose status cannot be read is reported, because the caller refuses on evidence.
Result<bool> exists(platform::Fs& fs, const std::string& path) {
  auto st = fs.stat(path);
  if (st) return true;
  const int e = st.error().os_errno();
  if (e == ENOENT || e == ENOTDIR) return false;
  return fail(std::move(st.error()));
}

// The state file is gone. Starting afresh is right only on a host where the agent never ran:
// any cached document or event log file means the floors existed and would be lost.
Result<void> check_fail_closed(platform::Fs& fs, const std::string& data, const std::string& dir,
                               const std::string& state_path) {
  bool evidence = false;
  for (const std::string& path :
       {join_path(dir, connector::bundle_file_name(core::DocKind::kPolicy)),
        join_path(dir, connector::bundle_file_name(core::DocKind::kPackage)),
        eventlog::active_path(data)}) {
    TERVAK_ASSIGN_OR_RETURN(const bool found, exists(fs, path));
    evidence = evidence || found;
  }
  if (!evidence) {
    TERVAK_ASSIGN_OR_RETURN(const auto archives,
                            eventlog::archives(eventlog::active_path(data), fs));
    evidence = !archives.empty();
  }
  if (evidence) {
    return fail(ErrorKind::kInvalidData,
                "state file {} is missing but sealed caches or the event log exist; refusing to "
                "start (fail-closed) - the rollback and log-truncation floors cannot be rebuilt, "
                "investigate tampering",
                state_path);
  }
  return {};
}

// Format 2 binds floors to signers; a format below it kept one floor per kind in `versions`.
// Those floors become unattributed (merged with the maximum, so none falls) until refresh
// learns which key signed the cached document.
void migrate(PersistState& state) {
  if (state.format >= kStateFormat) return;
  for (const auto& [kind, version] : state.versions) {
    auto [it, inserted] = state.unattributed.try_emplace(kind, version);
    if (!inserted) it->second = std::max(it->second, version);
  }
  state.versions.clear();
  state.format = kStateFormat;
}

}  // namespace

std::string_view kind_name(core::DocKind kind) {
  return kind == core::DocKind::kPolicy ? "policy" : "package";
}

std::string_view kind_debug_name(core::DocKind kind) {
  return kind == core::DocKind::kPolicy ? "Policy" : "Package";
}

std::string signer_floor_key(core::DocKind kind, std::span<const uint8_t, 32> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kind_name(kind));
  out += ':';
  for (uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> signer_of(std::string_view floor_key, core::DocKind kind) {
  const std::string_view name = kind_name(kind);
  if (!floor_key.starts_with(name) || floor_key.size() != name.size() + 1 + 64 ||
      floor_key[name.size()] != ':') {
    return std::nullopt;
  }
  const std::string_view hex = floor_key.substr(name.size() + 1);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

Result<Store> Store::open_inner(const std::string& data, bool writable,
                                std::optional<gid_t> reader_group, platform::Fs& fs,
                                platform::Accounts& accounts) {
  const std::string dir = join_path(data, "state");
  const uid_t euid = accounts.effective_uid();
  platform::UniqueFd lock;
  platform::UniqueFd state_fd;  // stays invalid for a read-only view of a missing directory
  if (writable) {
    // Both directories are made 0700 from the start (the umask may only narrow that), so a
    // fresh installation never has to pass the vetting below with wider bits of its own making.
    // A failure names the directory that could not be made: `<data>` or one of its parents.
    TERVAK_TRY(create_dir_all(fs, data, 0700));
    // Vetted before anything is created or changed inside it.
    TERVAK_ASSIGN_OR_RETURN(auto data_dir, open_data_dir(fs, data, reader_group.has_value(),
                                                         /*missing_ok=*/false, euid));
    if (auto made = fs.mkdir(dir, 0700); !made && made.error().os_errno() != EEXIST) {
      return fail(std::move(made.error()));
    }
    TERVAK_ASSIGN_OR_RETURN(
        auto&& state_dir, open_state_dir(fs, {data_dir->get(), data}, /*missing_ok=*/false, euid));
    state_fd = std::move(*state_dir);
    TERVAK_TRY_CTX(fs.fchmod(state_fd.get(), 0700), "chmod " + dir);

    const std::string lock_path = join_path(dir, kLockFileName);
    TERVAK_ASSIGN_OR_RETURN(const int fd,
                            fs.openat({state_fd.get(), dir}, kLockFileName,
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    lock = platform::UniqueFd(fs, fd);
    // flock locks belong to the open file description: a second open of the lock file, in this
    // process or another, conflicts until this descriptor is closed.
    if (!fs.flock(lock.get(), LOCK_EX | LOCK_NB)) {
      return fail(ErrorKind::kWouldBlock,
                  "{} is held by another tervak-enforcer process; refusing a second writer (for a "
                  "read-only view use `tervak-ctl status --data <dir>`)",
                  lock_path);
    }
    hold_record_lock(fs, lock.get(), lock_path);

    if (reader_group) {
      TERVAK_TRY(share_with_reader_group(fs, data_dir->get(), data, *reader_group));
    } else {
      TERVAK_TRY_CTX(fchmod_retrying(fs, data_dir->get(), 0700), "chmod " + data);
    }
  } else {
    // A read-only view trusts what it reads as much as a writer does (a planted state file
    // could hide a truncated log), so the same vetting applies to whatever exists.
    TERVAK_ASSIGN_OR_RETURN(auto data_dir,
                            open_data_dir(fs, data, false, /*missing_ok=*/true, euid));
    if (data_dir) {
      TERVAK_ASSIGN_OR_RETURN(
          auto&& state_dir, open_state_dir(fs, {data_dir->get(), data}, /*missing_ok=*/true, euid));
      if (state_dir) state_fd = std::move(*state_dir);
    }
  }

  const std::string state_path = join_path(dir, kStateFileName);
  PersistState state;
  auto bytes = state_fd ? read_state_capped_at({state_fd.get(), dir}, kStateFileName, fs)
                        : Result<std::vector<uint8_t>>(std::unexpected(Error::os(ENOENT)));
  if (!bytes) {
    if (bytes.error().os_errno() != ENOENT) {
      return std::unexpected(std::move(bytes.error()).context("read " + state_path));
    }
    TERVAK_TRY(check_fail_closed(fs, data, dir, state_path));
  } else {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = parse_persist_state(text);
    if (!parsed) {
      return fail(ErrorKind::kInvalidData,
                  "state file {} is corrupt ({}); refusing to start (fail-closed) \u2013 "
                  "investigate tampering",
                  state_path, parsed.error().message());
    }
    state = std::move(*parsed);
  }
  migrate(state);
  return Store(fs, dir, reader_group, std::move(state), std::move(state_fd), std::move(lock));
}

Result<void> Store::persist() {
  if (!lock_.valid()) {
    return fail(ErrorKind::kUnsupported, "state store {} is open read-only; not writing", dir_);
  }
  for (core::DocKind kind : kAllKinds) {
    const uint64_t f = floor(kind);
    if (f != 0) {
      state_.versions[std::string(kind_name(kind))] = f;
    } else {
      state_.versions.erase(std::string(kind_name(kind)));
    }
  }
  const std::string json = to_json(state_);
  return write_file(kStateFileName,
                    std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

Result<std::vector<uint8_t>> Store::read_file(const std::string& name) const {
  if (!state_dir_) return std::unexpected(Error::os(ENOENT));
  return read_state_capped_at({state_dir_.get(), dir_}, name, *fs_);
}

Result<void> Store::write_file(const std::string& name, std::span<const uint8_t> bytes) {
  if (!lock_.valid()) {
    return fail(ErrorKind::kUnsupported, "state store {} is open read-only; not writing", dir_);
  }
  return write_atomic_at({state_dir_.get(), dir_}, name, bytes, *fs_);
}

Result<std::vector<std::string>> Store::list_files() const {
  if (!state_dir_) return std::vector<std::string>{};
  return fs_->list_dirfd({state_dir_.get(), dir_});
}

Result<void> Store::remove_file(const std::string& name) {
  if (!lock_.valid()) {
    return fail(ErrorKind::kUnsupported, "state store {} is open read-only; not removing", dir_);
  }
  auto removed = fs_->unlinkat({state_dir_.get(), dir_}, name, 0);
  if (!removed && removed.error().kind() != ErrorKind::kNotFound) return removed;
  TERVAK_TRY_CTX(full_flush(*fs_, state_dir_.get()), fmt::format("flush {}", dir_));
  return {};
}

Result<void> Store::persist_if_writable() {
  if (!writable()) return {};
  return persist();
}

uint64_t Store::floor(core::DocKind kind) const {
  uint64_t result = 0;
  if (auto it = state_.unattributed.find(kind_name(kind)); it != state_.unattributed.end()) {
    result = it->second;
  }
  for (const auto& [key, version] : state_.signers) {
    if (signer_of(key, kind)) result = std::max(result, version);
  }
  return result;
}

Result<void> Store::set_floor(core::DocKind kind, std::span<const uint8_t, 32> signer_key,
                              uint64_t version) {
  std::string key = signer_floor_key(kind, signer_key);
  auto it = state_.signers.find(key);
  if (it != state_.signers.end() ? it->second >= version : version == 0) return {};
  state_.signers.insert_or_assign(std::move(key), version);
  return persist_if_writable();
}

Result<void> Store::attribute_legacy_floor(core::DocKind kind,
                                           std::span<const uint8_t, 32> signer_key) {
  auto legacy = state_.unattributed.find(kind_name(kind));
  if (legacy == state_.unattributed.end() || legacy->second == 0) return {};
  uint64_t& slot = state_.signers[signer_floor_key(kind, signer_key)];
  slot = std::max(slot, legacy->second);
  state_.unattributed.erase(legacy);
  return persist_if_writable();
}

int64_t Store::effective_now(int64_t now) {
  if (now > state_.time_floor) {
    state_.time_floor = now;
    if (auto r = persist_if_writable(); !r) {
      diag::error(kStoreLogTarget,
                  "failed to persist monotonic time floor; clock-rollback protection is degraded "
                  "until state is writable again",
                  {{"error", r.error().one_line()}});
    }
  }
  return std::max(now, state_.time_floor);
}

}  // namespace tervak::state
