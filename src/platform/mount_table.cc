#include "platform/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tervak::platform {

namespace {

// The next space-separated field of `rest`, consumed from it.
std::string_view next_field(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// mountinfo writes space, tab, newline and backslash in a path as three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<uint64_t> parse_dev(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  const std::string_view a = field.substr(0, colon), b = field.substr(colon + 1);
  if (std::from_chars(a.data(), a.data() + a.size(), major).ec != std::errc{} ||
      std::from_chars(b.data(), b.data() + b.size(), minor).ec != std::errc{}) {
    return std::nullopt;
  }
  return makedev(major, minor);
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view rest = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // id, parent, major:minor, root, mount point, options, optional fields up to "-", then the
    // file system type, the source and the superblock's options.
    const std::string_view id = next_field(rest);
    next_field(rest);
    const std::optional<uint64_t> dev = parse_dev(next_field(rest));
    next_field(rest);
    const std::string_view point = next_field(rest);
    const std::string_view options = next_field(rest);
    std::string_view field;
    do {
      field = next_field(rest);
    } while (!field.empty() && field != "-");
    if (!dev || point.empty() || field != "-") continue;
    MountEntry entry;
    entry.mount_id = std::string(id);
    entry.dev = *dev;
    entry.mount_point = unescape(point);
    entry.mount_options = std::string(options);
    entry.fs_type = std::string(next_field(rest));
    next_field(rest);
    entry.super_options = std::string(next_field(rest));
    if (entry.fs_type.empty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

bool user_served(const MountEntry& entry) {
  const std::string_view type = entry.fs_type;
  const bool fuse = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
  return fuse && !has_mount_option(entry.super_options, "user_id=0");
}

bool stallable_fs(std::string_view type) {
  if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) return true;
  for (std::string_view network : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs",
                                   "glusterfs", "lustre", "ncpfs", "coda", "orangefs"}) {
    if (type == network) return true;
  }
  return false;
}

std::string fuse_connection_name(uint64_t dev) {
  // The kernel keeps 12 bits of major and 20 of minor; user space sees another packing.
  const uint64_t kernel_dev = (static_cast<uint64_t>(major(dev)) << 20) | minor(dev);
  return std::to_string(kernel_dev);
}

bool has_mount_option(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<MountEntry> current_mounts() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_mountinfo(text);
}

Result<std::unique_ptr<ProcMountTable>> ProcMountTable::open() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("open /proc/self/mountinfo", errno);
  return std::unique_ptr<ProcMountTable>(new ProcMountTable(UniqueFd::without_fs(fd)));
}

void ProcMountTable::refresh_locked() {
  // The kernel flags every change of the namespace's mount table since the last poll of this
  // descriptor; the flag is taken by the poll itself, so a change after it is flagged again.
  struct pollfd p {};
  p.fd = fd_.get();
  p.events = POLLPRI;
  const int ready = ::poll(&p, 1, 0);
  if (loaded_ && (ready <= 0 || (p.revents & (POLLPRI | POLLERR)) == 0)) return;
  std::string text;
  char buf[16384];
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read keeps the table as it was; the next lookup tries again.
    if (n < 0) {
      loaded_ = false;
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::unordered_map<uint64_t, bool> table;
  for (const MountEntry& entry : parse_mountinfo(text)) {
    // Bind mounts share their superblock, and with it its options.
    table[entry.dev] = table[entry.dev] || platform::user_served(entry);
  }
  user_served_ = std::move(table);
  loaded_ = true;
}

bool ProcMountTable::user_served(uint64_t dev) {
  MutexLock lock(mu_);
  refresh_locked();
  const auto it = user_served_.find(dev);
  return it != user_served_.end() && it->second;
}

}  // namespace tervak::platform
