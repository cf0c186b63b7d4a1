#include "ident/package_db.h"

#include <span>

#include "core/ascii.h"
#include "platform/os_programs.h"

namespace tervak::ident {

namespace {

// The next line of `text` from `pos` (without its newline); advances `pos` past it.
std::string_view next_line(std::string_view text, size_t& pos) {
  const size_t end = text.find('\n', pos);
  const std::string_view line =
      text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  return line;
}

bool md5_of(std::string_view hex, core::Md5& out) { return core::hex_decode(hex, std::span(out)); }

// Whether a recorded path can name a file at all: absolute, no NUL, no empty name at its end.
bool plausible_path(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && path.back() != '/' &&
         path.find('\0') == std::string_view::npos;
}

// "Field:" at the start of `line`, in any case; the value after it when it matches.
bool field_value(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (!core::iequals_ascii(line.substr(0, name.size()), name)) return false;
  value = line.substr(name.size() + 1);
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One conffile line (" /path <md5>[ obsolete][ remove-on-upgrade]"): the path may hold spaces,
// so it is split from the right. False for a malformed line; `entry` empty for "newconffile".
bool conffile_line(std::string_view line, std::optional<PackageFile>& entry) {
  line = trim_blanks(line);
  for (int flags = 0; flags < 2; ++flags) {
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view last = line.substr(sp + 1);
    if (last != "obsolete" && last != "remove-on-upgrade") break;
    line = trim_blanks(line.substr(0, sp));
  }
  const size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  const std::string_view hex = line.substr(sp + 1);
  const std::string_view path = trim_blanks(line.substr(0, sp));
  if (!plausible_path(path)) return false;
  entry.reset();
  if (hex == "newconffile") return true;
  PackageFile f;
  if (!md5_of(hex, f.md5)) return false;
  f.path = std::string(path);
  entry = std::move(f);
  return true;
}

// platform::under_os_prefix of "/" + `rel`, without building it.
bool under_prefix_relative(std::string_view rel) {
  for (std::string_view prefix : platform::kOsPrefixes) {
    prefix.remove_prefix(1);
    if (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool indexed_path(std::string_view path) {
  return plausible_path(path) && !platform::under_os_prefix(path) &&
         !platform::is_dynamic_loader(path);
}

ParseCounts parse_md5sums(std::string_view text, std::vector<PackageFile>& out) {
  ParseCounts counts;
  constexpr size_t kHex = 32;
  for (size_t pos = 0; pos < text.size();) {
    std::string_view line = next_line(text, pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // "<hex>  <path>" or "<hex> *<path>"
    if (line.size() < kHex + 3 || line[kHex] != ' ' ||
        (line[kHex + 1] != ' ' && line[kHex + 1] != '*')) {
      ++counts.skipped;
      continue;
    }
    std::string_view rel = line.substr(kHex + 2);
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Nearly every line of a host's database lies under the prefixes: drop those before anything
    // is decoded or allocated.
    if (under_prefix_relative(rel)) continue;
    std::string path = "/";
    path += rel;
    PackageFile f;
    if (!md5_of(line.substr(0, kHex), f.md5) || !plausible_path(path)) {
      ++counts.skipped;
      continue;
    }
    if (!indexed_path(path)) continue;
    f.path = std::move(path);
    out.push_back(std::move(f));
    ++counts.kept;
  }
  return counts;
}

ParseCounts parse_status_conffiles(std::string_view text, std::vector<PackageFile>& out) {
  ParseCounts counts;
  std::vector<PackageFile> pending;  // the paragraph's conffiles, kept once it ends
  bool installed = true;
  bool in_conffiles = false;
  auto end_paragraph = [&] {
    if (installed) {
      for (PackageFile& f : pending) {
        out.push_back(std::move(f));
        ++counts.kept;
      }
    }
    pending.clear();
    installed = true;
    in_conffiles = false;
  };
  for (size_t pos = 0; pos < text.size();) {
    const std::string_view line = next_line(text, pos);
    if (trim_blanks(line).empty()) {
      end_paragraph();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!in_conffiles) continue;
      std::optional<PackageFile> entry;
      if (!conffile_line(line, entry)) {
        ++counts.skipped;
      } else if (entry && indexed_path(entry->path)) {
        pending.push_back(std::move(*entry));
      }
      continue;
    }
    in_conffiles = false;
    std::string_view value;
    if (field_value(line, "Conffiles", value)) {
      in_conffiles = true;
    } else if (field_value(line, "Status", value)) {
      // "<want> <flag> <state>": the state is the last word.
      value = trim_blanks(value);
      const std::string_view state = value.substr(value.rfind(' ') + 1);
      installed = state != "not-installed" && state != "config-files";
    }
  }
  end_paragraph();
  return counts;
}

}  // namespace tervak::ident
