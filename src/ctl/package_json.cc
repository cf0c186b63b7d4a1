/*
 * Builds the JSON in an ordered object, so members print in the order assigned here instead of
 * sorted by name.
 */
#include "ctl/package_json.h"

#include <nlohmann/json.hpp>

#include "core/crypto.h"

namespace tervak::ctl {

std::string package_to_json(const core::PackageDoc& doc) {
  using nlohmann::ordered_json;
  auto optional = [](const std::optional<int64_t>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json out;
  out["schema"] = doc.schema;
  out["package_id"] = doc.package_id;
  out["version"] = doc.version;
  out["agent_version"] = doc.agent_version;
  out["platform"] = {{"os", doc.platform.os}, {"arch", doc.platform.arch}};
  out["artifact_sha256"] = core::hex_encode(doc.artifact_sha256);
  out["artifact_bytes"] = doc.artifact_bytes;
  out["min_installed_version"] = doc.min_installed_version;
  out["not_before"] = optional(doc.not_before);
  out["not_after"] = optional(doc.not_after);
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tervak::ctl
