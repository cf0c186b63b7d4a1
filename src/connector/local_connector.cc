/*
 * Maps bundle kinds to file names directly under the connector's root directory, and sorts the
 * names found in an inbox by the same mapping. Reading a bundle goes through bundle_path, so a
 * renamed bundle changes in one place for reading, classifying and listing.
 */
#include "connector/local_connector.h"

#include <fmt/format.h>

#include <filesystem>

#include "connector/regular_file.h"

namespace tervak::connector {

std::string_view bundle_file_name(core::DocKind kind) {
  switch (kind) {
    case core::DocKind::kPolicy:
      return "policy.tvk";
    case core::DocKind::kPackage:
      return "update.tvk";
  }
  return "?";
}

std::string bundle_path(const std::string& inbox, core::DocKind kind) {
  return (std::filesystem::path(inbox) / bundle_file_name(kind)).string();
}

InboxName classify_inbox_name(std::string_view name) {
  for (core::DocKind kind : {core::DocKind::kPolicy, core::DocKind::kPackage}) {
    // The match is exact and case-sensitive: "Policy.tvk" ends as kUnread.
    if (name == bundle_file_name(kind)) return InboxName::kBundle;
  }
  // Tested before the dot prefix, so the spool directory is recognised even if its name begins
  // with a dot.
  if (name == kSpoolDirName) return InboxName::kSpool;
  if (name.starts_with('.')) return InboxName::kHidden;
  return InboxName::kUnread;
}

std::string bundle_names_read() {
  return fmt::format("{}, {}", bundle_file_name(core::DocKind::kPolicy),
                     bundle_file_name(core::DocKind::kPackage));
}

std::string LocalConnector::spool_dir() const {
  return (std::filesystem::path(root_) / kSpoolDirName).string();
}

Result<std::optional<std::string>> LocalConnector::read_bundle(core::DocKind kind) {
  return read_regular_capped(fs_, bundle_path(root_, kind));
}

}  // namespace tervak::connector
