/*
 * Decides whether a file is exempt by opening it once and doing everything else through that
 * descriptor. The path form only maps the path under the root and hands over to the descriptor
 * form, which takes the status, hashes the contents and then tests the rules against the status
 * read after hashing.
 */
#include "ident/os_exemption.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "ident/identify.h"
#include "platform/os_programs.h"

namespace tervak::ident {

Result<ExemptionCheck> check_os_exemption(platform::Fs& fs, std::string_view root,
                                          const std::string& path, const PackageIndex& index) {
  if (path.empty() || path.front() != '/') {
    return fail(ErrorKind::kInvalidInput, "{} is not an absolute path", path);
  }
  // Only the opened name carries the root: with root "/mnt", "/opt/x" opens "opt/x" under "/mnt",
  // while the rules still compare "/opt/x".
  const std::string on_disk = root == "/" ? path : platform::join_path(root, path.substr(1));
  TERVAK_ASSIGN_OR_RETURN(const int fd,
                          fs.open(on_disk, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  platform::UniqueFd file(fs, fd);
  TERVAK_ASSIGN_OR_RETURN(ExemptionCheck out, check_os_exemption_fd(fs, file.get(), path, index),
                          fmt::format("read {}", on_disk));
  return out;
}

Result<ExemptionCheck> check_os_exemption_fd(platform::Fs& fs, int fd, std::string_view path,
                                             const PackageIndex& index) {
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(fd));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);

  ExemptionCheck out;
  out.uid = st.st_uid;
  out.mode = st.st_mode;
  out.package_named = index.wants(path, st.st_uid, st.st_mode);
  const bool prefix = platform::is_platform_binary(path, st.st_uid, st.st_mode);
  ReadPlan plan;
  // A prefix match needs no MD5, so a file that loses that match during the read ends as kNone.
  plan.with_md5 = out.package_named && !prefix;
  // The plan has no digest cache and no deadline, so the contents are hashed on each call.
  TERVAK_ASSIGN_OR_RETURN(Reading read, identify_open(fd, st, plan, fs));
  const Identity& id = read.identity;
  // Owner and mode as they were once the contents were read: a chmod meanwhile counts.
  const struct stat& after = read.after;
  out.sha256 = id.sha256;
  out.md5 = id.md5;
  if (prefix && platform::is_platform_binary(path, after.st_uid, after.st_mode)) {
    out.exemption = OsExemption::kPrefix;
  } else if (out.md5 && index.trusts(path, after.st_uid, after.st_mode, *out.md5)) {
    out.exemption = OsExemption::kPackage;
  }
  return out;
}

}  // namespace tervak::ident
