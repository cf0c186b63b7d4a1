// dpkg's record of the files it installed, read as text: pure functions, no system calls.
//
//   info/<package>.md5sums   one line per file: "<32 hex digits>  <path without its leading
//                            slash>" (md5sum's " *" binary marker is accepted too);
//   status (and updates/*)   paragraphs per package; a conffile is listed under the
//                            "Conffiles:" field as continuation lines " /path <md5>", possibly
//                            followed by " obsolete" and/or " remove-on-upgrade"; the md5
//                            "newconffile" means the file is not installed yet.
//
// Only what the `--os-allow` exemption can use is kept (`indexed_path`): a file under the prefix
// rule is exempt already, and a dynamic loader never is. A malformed line is skipped and
// counted, never fatal: one bad line must not cost the host the rest of its packages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"

namespace tervak::ident {

// A file as dpkg recorded it: its absolute path and the MD5 of the contents it installed.
struct PackageFile {
  std::string path;
  core::Md5 md5{};
  bool operator==(const PackageFile&) const = default;
};

struct ParseCounts {
  size_t kept = 0;     // entries appended
  size_t skipped = 0;  // malformed lines (wanted or not)
};

// True for a path package trust can add to the exemption: absolute, not under the prefix rule's
// directories (already exempt there) and not a dynamic loader (never exempt).
bool indexed_path(std::string_view path);

// Appends to `out` the `indexed_path` entries of an md5sums file's text. A line under the prefixes
// is passed over unexamined (and so never counted as malformed).
ParseCounts parse_md5sums(std::string_view text, std::vector<PackageFile>& out);

// Appends to `out` the `indexed_path` conffiles of a status file's text (or of one of dpkg's
// pending updates, which has the same form). A package whose Status says it is not installed,
// or that only its configuration files are left ("config-files"), contributes nothing: nothing
// keeps a removed package's files up to date any more.
ParseCounts parse_status_conffiles(std::string_view text, std::vector<PackageFile>& out);

}  // namespace tervak::ident
