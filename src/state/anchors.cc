#include "state/anchors.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/trust_caps.h"
#include "core/unicode_space.h"
#include "core/utf8.h"
#include "platform/diag.h"
#include "state/store_io.h"

namespace tervak::state {

namespace {

constexpr char kCapReached[] = "anchor cap reached; ignoring the rest";

// The text after the last dot of a name that does not begin with that dot; none otherwise.
std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// `path` with the text after its last dot replaced by `ext`. REQUIRES: the name has an extension.
std::string with_extension(const std::string& path, std::string_view ext) {
  return path.substr(0, path.rfind('.') + 1) + std::string(ext);
}

// Reads from `fd` until its end or until `limit` bytes are in, whichever comes first.
Result<std::string> read_at_most(platform::Fs& fs, int fd, const std::string& path, size_t limit) {
  std::string out(limit, '\0');
  size_t len = 0;
  while (len < limit) {
    TERVAK_ASSIGN_OR_RETURN(
        auto n, fs.read(fd, std::as_writable_bytes(std::span(out.data() + len, limit - len))),
        "read " + path);
    if (n == 0) break;
    len += n;
  }
  out.resize(len);
  return out;
}

// Opens the trust file `name` of the directory `dir` (no link following, regular files only)
// and vets its owner and mode. Absent when it does not exist.
Result<std::optional<platform::UniqueFd>> open_trusted(platform::Fs& fs, platform::DirRef dir,
                                                       const std::string& name, uid_t euid) {
  const std::string path = join_path(dir.path, name);
  auto file = connector::open_regular_at(fs, dir, name);
  if (!file || !*file) return file;
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat((*file)->get()), "stat " + path);
  TERVAK_TRY(trustworthy_meta(st.st_mode, st.st_uid, path, euid));
  return file;
}

struct LoadedKey {
  core::PublicKey key{};
  core::AnchorCaps caps;
};

// The `.pub` entry `name` of the trust directory `dir`, with its optional `.caps` file.
Result<LoadedKey> load_key(platform::Fs& fs, platform::DirRef dir, const std::string& name,
                           uid_t euid) {
  LoadedKey out;
  const std::string key_path = join_path(dir.path, name);
  TERVAK_ASSIGN_OR_RETURN(auto key_file, open_trusted(fs, dir, name, euid));
  if (!key_file) return fail("anchor vanished");
  TERVAK_ASSIGN_OR_RETURN(auto key,
                          read_at_most(fs, key_file->get(), key_path, kPublicKeyBytes + 1));
  if (key.size() != kPublicKeyBytes) {
    return fail(ErrorKind::kInvalidData, "public key must be 32 bytes, got {}", key.size());
  }
  std::ranges::copy(key, reinterpret_cast<char*>(out.key.data()));

  const std::string caps_name = with_extension(name, "caps");
  const std::string caps_path = join_path(dir.path, caps_name);
  TERVAK_ASSIGN_OR_RETURN(auto caps_file, open_trusted(fs, dir, caps_name, euid));
  if (!caps_file) return out;  // no capability file: unrestricted
  TERVAK_ASSIGN_OR_RETURN(auto text,
                          read_at_most(fs, caps_file->get(), caps_path, kCapsFileCap + 1));
  if (text.size() > kCapsFileCap) {
    return fail(ErrorKind::kInvalidData, "{} is over {} bytes", caps_path, kCapsFileCap);
  }
  TERVAK_ASSIGN_OR_RETURN(auto caps, core::parse_anchor_caps(text), "parse " + caps_path);
  out.caps = std::move(caps);
  return out;
}

// `path` without trailing slashes ("/" stays "/"). A trailing slash makes the system resolve a
// final symbolic link, which would let "link/" past the link refusal.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The trust directory source. Fatal errors are returned; per-entry problems are logged.
//
// The directory is opened once, without following a link, and everything after that goes
// through the descriptor: its status, its listing and every entry (openat). Whoever can rename
// things in a parent directory may swap the path for another directory at any moment, and a
// check by path followed by a use by path would vet one directory and load another.
Result<void> load_directory(platform::Fs& fs, const std::string& given, uid_t euid,
                            core::TrustAnchors& anchors) {
  const std::string dir = without_trailing_slashes(given);
  auto followed = fs.stat(dir);
  if (!followed || !S_ISDIR(followed->st_mode)) return {};  // no trust directory: not a source

  auto opened = fs.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    // A final symbolic link fails a no-follow open; say so rather than pass on ELOOP.
    TERVAK_ASSIGN_OR_RETURN(const struct stat lst, fs.lstat(dir));
    if (S_ISLNK(lst.st_mode))
      return fail(ErrorKind::kPermissionDenied, "{} is a symlink; refusing", dir);
    return fail(std::move(opened.error()));
  }
  platform::UniqueFd dirfd(fs, *opened);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(dirfd.get()), "stat " + dir);
  TERVAK_TRY(trustworthy_meta(st.st_mode, st.st_uid, dir, euid));

  TERVAK_ASSIGN_OR_RETURN(const auto names, fs.list_dirfd({dirfd.get(), dir}));
  for (const std::string& name : names) {
    if (extension_of(name) != "pub") continue;
    if (anchors.size() >= kMaxAnchors) {
      diag::warn(kAnchorsLogTarget, kCapReached, {{"max", kMaxAnchors}});
      break;
    }
    const std::string key_path = join_path(dir, name);
    auto loaded = load_key(fs, {dirfd.get(), dir}, name, euid);
    if (!loaded) {
      diag::warn(kAnchorsLogTarget, "skipping anchor",
                 {{"path", key_path}, {"error", loaded.error().one_line()}});
      continue;
    }
    if (!loaded->caps.unrestricted()) {
      diag::info(kAnchorsLogTarget, "scoped anchor",
                 {{"path", key_path}, {"caps", core::scope_words(loaded->caps)}});
    }
    anchors.push_scoped(loaded->key, std::move(loaded->caps));
  }
  return {};
}

// The TERVAK_ANCHORS source: comma-separated hex keys, always unrestricted.
void load_environment(const char* env_value, uid_t euid, core::TrustAnchors& anchors) {
  if (env_value == nullptr) return;
  // A root daemon's environment is too easy to influence for it to name trust roots.
  if (euid == 0) {
    diag::warn(kAnchorsLogTarget,
               "ignoring TERVAK_ANCHORS: refused for a root daemon (use the trust dir)");
    return;
  }
  const std::string_view value(env_value);
  if (!core::valid_utf8(value)) return;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view item = core::trim_unicode_space(value.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (anchors.size() >= kMaxAnchors) {
      diag::warn(kAnchorsLogTarget, kCapReached, {{"max", kMaxAnchors}});
      return;
    }
    auto bytes = core::hex_decode(item);
    if (!bytes || bytes->size() != kPublicKeyBytes) {
      diag::warn(kAnchorsLogTarget, "skipping malformed TERVAK_ANCHORS entry");
      continue;
    }
    core::PublicKey key{};
    std::ranges::copy(*bytes, key.begin());
    anchors.insert(core::Anchor{{}, core::key_id_of(key), key});
  }
}

}  // namespace

std::string trust_dir_of(const std::string& data, const std::optional<std::string>& trust_dir) {
  return trust_dir ? *trust_dir : join_path(data, "trust");
}

Result<void> trustworthy_meta(mode_t mode, uid_t owner, const std::string& path, uid_t euid) {
  if ((mode & 022) != 0) {
    return fail(ErrorKind::kPermissionDenied,
                "{} is group/world-writable; refusing (trust root must not be tamperable)", path);
  }
  if (owner == 0 || owner == euid) return {};
  return fail(ErrorKind::kPermissionDenied,
              "{} is owned by uid {}, not root or this process (uid {}); refusing", path, owner,
              euid);
}

Result<core::TrustAnchors> load_anchors(const std::string& trust_dir, const char* env_value,
                                        platform::Fs& fs, platform::Accounts& accounts) {
  const uid_t euid = accounts.effective_uid();
  core::TrustAnchors anchors;
  TERVAK_TRY(load_directory(fs, trust_dir, euid, anchors));
  load_environment(env_value, euid, anchors);
  if (anchors.empty()) {
    return fail(ErrorKind::kNotFound,
                "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in {}, or set "
                "TERVAK_ANCHORS)",
                trust_dir);
  }
  return anchors;
}

}  // namespace tervak::state
