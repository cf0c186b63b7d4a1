// The event log's formats, shared by the writer and the verifier: the names of its files, the
// record line and the bytes its hash covers, and the checkpoint that stands in for pruned
// archives. Nothing here touches the file system; every function is pure and thread-safe.
//
// A record line is exactly
//   {"seq":<u64>,"prev":"<64 hex>","hash":"<64 hex>","event":<event JSON>}\n
// with the members in that order and no others. Its hash is
//   SHA-256( prev as 32 raw bytes || seq as 8 bytes little-endian || the event's bytes )
// over the event's bytes exactly as they stand in the line, so a record is checked without
// re-serialising anything. Record i+1's `prev` is record i's `hash`; seq 0 has an all-zero `prev`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace tervak::eventlog {

// The active segment, in the data directory. Archives are "<active name>.<boundary>", the
// boundary being the seq of the first record not in the archive.
inline constexpr std::string_view kActiveFileName = "events.log";
inline constexpr uint64_t kDefaultMaxLogBytes = 8 * 1024 * 1024;
// Readers take at most this many bytes per line, line feed included; a writer keeps every line
// strictly shorter, so a reader never meets a line it would have to cut.
inline constexpr size_t kReadCap = 0x40000;
// The base checkpoint file is read only when it is at most this large.
inline constexpr size_t kBaseFileCap = 4096;
// Every checkpoint record's event begins with these bytes.
inline constexpr std::string_view kCheckpointEventPrefix = R"({"checkpoint":)";
// Nesting bound for the record object and its event, counted together.
inline constexpr int kMaxJsonDepth = 128;

using Hash = std::array<uint8_t, 32>;
inline constexpr Hash kZeroHash{};

// One parsed line. `prev` and `hash` are the member texts as written (not yet decoded: the
// verifier decodes them, and accepts either case); `event` is the raw JSON text of the event.
struct Record {
  uint64_t seq = 0;
  std::string prev;
  std::string hash;
  std::string event;
};

// The cut made by pruning: `seq` is the first retained record, `head` (hex text) the hash of
// the record before it. Equality compares `head` as text.
struct Checkpoint {
  uint64_t seq = 0;
  std::string head;
  int64_t pruned_at = 0;
  bool operator==(const Checkpoint&) const = default;
};

// The record hash.
Hash chain(const Hash& prev, uint64_t seq, std::string_view event);

// Lower-case hex, as record lines hold hashes.
inline std::string to_hex(const Hash& hash) { return core::hex_encode(hash); }
// Hex of either case, an even number of digits, decoding to exactly 32 bytes. Errors: "bad hex"
// (with the decoding fault as its cause) or "expected 32 bytes".
Result<Hash> hex32(std::string_view text);

// The whole line, line feed included. `event` must be one JSON value without line feeds.
std::string format_line(uint64_t seq, const Hash& prev, const Hash& hash, std::string_view event);

// Parses one line (without its line feed; surrounding white space is allowed) as a JSON object
// with exactly the members seq, prev, hash and event. Unknown, duplicate or missing members fail.
Result<Record> parse_record(std::string_view line);

// {"seq":..,"head":"..","pruned_at":..}, and the event {"checkpoint":{..}} that carries it.
std::string checkpoint_json(const Checkpoint& cp);
std::string checkpoint_event_json(const Checkpoint& cp);
// Exactly the members seq, head and pruned_at; `head` is not decoded here.
Result<Checkpoint> parse_checkpoint(std::string_view text);
// Exactly the member checkpoint, holding a checkpoint.
Result<Checkpoint> parse_checkpoint_event(std::string_view text);

// --- File names. A log path is "<dir>/events.log" (or a bare file name, meaning the current
// directory).

// data_dir joined with the active file name.
std::string active_path(std::string_view data_dir);
// The directory holding the log's files: the path's parent, "." when it has none.
std::string parent_dir(std::string_view log_path);
// The log path's last component when it is present and UTF-8; otherwise fails with
// "active log path has no UTF-8 file name".
Result<std::string> log_file_name(std::string_view log_path);
// The log path with its file name replaced by "<name>.<boundary as 20 digits>".
Result<std::string> archive_path(std::string_view log_path, uint64_t boundary);
// The archive number of a directory entry named "<log name>.<digits>", when the digits are a
// non-empty run of ASCII digits that fits 64 bits; none for every other name.
std::optional<uint64_t> archive_number(std::string_view entry_name, std::string_view log_name);
// The log path with its extension replaced: "events.base.json" and its temporary file
// "events.base.json.tmp".
std::string base_path(std::string_view log_path);
std::string base_tmp_path(std::string_view log_path);

}  // namespace tervak::eventlog
