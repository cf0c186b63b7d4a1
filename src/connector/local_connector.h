// The local connector: bundles are files in an inbox directory, reports are JSON files in the
// spool directory <inbox>/spool, collected from there by a separate forwarder.
//
// The inbox is writable by whoever delivers bundles and is treated as hostile: bundles are read
// with the no-follow, regular-file-only, size-capped readers of regular_file.h, and nothing in
// the inbox is ever deleted, renamed or written except inside the spool.
//
// Holds only the root path and references to its Fs, Clock and Accounts, which must outlive it.
// Safe to use from several threads at once: reports from one process never share a sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "connector/connector.h"
#include "core/doc_kind.h"
#include "core/error.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "records/report_batch.h"

namespace tervak::connector {

// The inbox file name of a document kind: "policy.tvk" or "update.tvk".
std::string_view bundle_file_name(core::DocKind kind);
// The inbox path joined with the kind's file name.
std::string bundle_path(const std::string& inbox, core::DocKind kind);

// The report spool's name inside the inbox.
inline constexpr char kSpoolDirName[] = "spool";

// How the agent treats a name it finds in the inbox: the bundle of a kind, its own report
// spool, a hidden name (a delivery written under ".name.part" and not yet renamed into place,
// by convention), or a name it never reads.
enum class InboxName { kBundle, kSpool, kHidden, kUnread };
InboxName classify_inbox_name(std::string_view name);
// The bundle names the agent reads, in kind order: "policy.tvk, update.tvk".
std::string bundle_names_read();

// The host part of a report name: the ASCII letters, digits, '-', '.' and '_' of `host_id` in
// order, at most the first 64 of them, or "host" when none remain. Keeps a hostile or odd host
// identifier from adding path separators or other surprises to a file name.
std::string report_host_component(std::string_view host_id);
// "report-{host}-{sent_at}-{nanos}-{seq}.json".
std::string report_file_name(std::string_view host_id, int64_t sent_at, uint64_t nanos,
                             uint64_t seq);

// What a bundle decoder returns for the bytes of a bundle.
template <typename Decode>
using DecodeResult = std::invoke_result_t<Decode, std::span<const uint8_t>>;

class LocalConnector final : public Connector {
 public:
  explicit LocalConnector(std::string root, platform::Fs& fs = platform::real_fs(),
                          platform::Clock& clock = platform::real_clock(),
                          platform::Accounts& accounts = platform::real_accounts())
      : root_(std::move(root)), fs_(fs), clock_(clock), accounts_(accounts) {}

  const std::string& root() const { return root_; }
  // <root>/spool
  std::string spool_dir() const;

  // read_regular_capped of bundle_path(root, kind): absent when the inbox holds no such file;
  // errors carry "open {}", "stat {}", "read {}", "{} is not a regular file" or
  // "{} is over the {}-byte cap".
  Result<std::optional<std::string>> read_bundle(core::DocKind kind) override;

  // Reads the bundle of `kind` and decodes it with `decode`, a callable taking the bytes as
  // std::span<const uint8_t> and returning std::expected<Document, E>, where E is Error or has
  // `Error to_error() const` (the envelope decoder's CoreError). A decoding failure is returned
  // with the context "decode {path}". The document is still unverified.
  template <typename Decode>
  auto fetch_bundle(core::DocKind kind, Decode&& decode)
      -> Result<std::optional<typename DecodeResult<Decode>::value_type>>;

  // Writes the batch, pretty-printed, as one new file in the spool directory: atomically (a
  // reader sees no file or a complete one) and durably (flushed before success is returned).
  // The spool directory is opened once, without following links, after its status was checked;
  // its permissions and every later step go through that descriptor, so swapping the path for
  // a link cannot redirect the report (a link swapped in before the open fails the open).
  // Errors: "create {spool}" when the directory cannot be made; "{spool} is a symlink;
  // refusing to spool through it"; "{spool} is owned by uid {}, not root or this process (uid
  // {}); refusing to spool into it" for a directory another user made (checked on the opened
  // directory, before its mode is touched); "write report to {spool}" around any failure from the
  // creation of the temporary file to the directory flush, after the temporary file has been
  // removed.
  Result<void> report(const records::ReportBatch& batch) override;

 private:
  std::string root_;
  platform::Fs& fs_;
  platform::Clock& clock_;
  platform::Accounts& accounts_;
};

template <typename Decode>
auto LocalConnector::fetch_bundle(core::DocKind kind, Decode&& decode)
    -> Result<std::optional<typename DecodeResult<Decode>::value_type>> {
  using Doc = typename DecodeResult<Decode>::value_type;
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_bundle(kind));
  if (!bytes) return std::optional<Doc>();
  const std::string& b = *bytes;
  auto doc = decode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  if (!doc) {
    Error e = [&] {
      if constexpr (std::is_same_v<typename DecodeResult<Decode>::error_type, Error>) {
        return std::move(doc.error());
      } else {
        return doc.error().to_error();
      }
    }();
    return fail(std::move(e).context(fmt::format("decode {}", bundle_path(root_, kind))));
  }
  return std::optional<Doc>(std::move(*doc));
}

}  // namespace tervak::connector
