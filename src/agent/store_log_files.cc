/*
 * Turns one directory listing into an ordered list of archive paths: entries are filtered by name
 * first, then by file type, and sorted by their parsed number.
 */
#include "agent/store_log_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "agent/store_io.h"

namespace tervak::agent {

Result<std::vector<std::string>> list_log_archives(platform::Fs& fs, const std::string& data) {
  auto names = fs.list_dir(data.empty() ? "." : data);
  if (!names) {
    if (names.error().os_errno() == ENOENT) return std::vector<std::string>();
    return std::unexpected(std::move(names.error()).context("read dir " + data));
  }
  const std::string prefix = std::string(kEventLogName) + ".";
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const auto& name : *names) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;  // overflows
    std::string path = join_path(data, name);
    // lstat does not follow links, so a link is skipped even when it points at a regular file. An
    // entry that can no longer be queried is skipped too, not reported.
    auto st = fs.lstat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    found.emplace_back(number, std::move(path));
  }
  // Numeric order, not text order: events.log.9 comes before events.log.10. Equal numbers, such as
  // 7 and 007, keep their listing order.
  std::ranges::stable_sort(found, {}, &std::pair<uint64_t, std::string>::first);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [number, path] : found) out.push_back(std::move(path));
  return out;
}

}  // namespace tervak::agent
