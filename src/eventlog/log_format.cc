/*
 * Turns records and checkpoints into text and back, and derives the log's file names from one
 * path. Writing hashes an event with `chain`, then `format_line` wraps the same bytes; reading
 * goes through `parse_record`, which leaves the hashes as text until `hex32` decodes them. A
 * checkpoint has one inner form, used bare or wrapped as a record's event, and both parsers share
 * one member reader. The path functions work purely on strings, splitting at the last slash.
 */
#include "eventlog/log_format.h"

#include <charconv>

#include "core/crypto.h"
#include "core/utf8.h"
#include "eventlog/json_scan.h"

namespace tervak::eventlog {

namespace {

// Shifting, not copying memory, keeps the bytes the same on any host: 258 gives 02 01 followed by
// six zeros. The hash depends on this order.
void put_u64_le(uint8_t out[8], uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "dir/" (with its slash) or "" for a bare name.
std::string_view dir_prefix(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Replaces the extension of the path's file name (the part after its last '.', unless that
// '.' opens the name) with `ext`, adding one when there is none.
std::string with_extension(std::string_view path, std::string_view ext) {
  // Looking for the dot in the last component alone keeps a dotted directory out of it:
  // "/a.b/events" with "base.json" becomes "/a.b/events.base.json".
  const std::string_view name = last_component(path);
  const size_t dot = name.rfind('.');
  const std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  std::string out(dir_prefix(path));
  out.append(stem).append(".").append(ext);
  return out;
}

}  // namespace

Hash chain(const Hash& prev, uint64_t seq, std::string_view event) {
  // One hasher per thread: the append path hashes every record, and a fresh context per call
  // costs an allocation and the digest lookup for nothing. finish() leaves it ready again.
  thread_local core::Sha256Hasher hasher;
  uint8_t seq_le[8];
  put_u64_le(seq_le, seq);
  // `prev` and the sequence number have fixed widths (32 and 8 bytes), so the event needs no
  // length or separator: its start is always byte 40. Changing the order or a width would
  // invalidate existing logs.
  hasher.update(prev);
  hasher.update(seq_le);
  hasher.update(event);
  return hasher.finish();
}

// Faults are checked in a fixed order: a bad character first, then an odd length, then the size.
// Thus 63 valid digits report an odd number, while 62 report "expected 32 bytes".
Result<Hash> hex32(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (core::hex_digit_value(text[i]) < 0) {
      // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits,
      // which keeps the message printable.
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const std::string shown =
          c >= 0x20 && c < 0x7F ? fmt::format("'{}'", text[i]) : fmt::format("'\\x{:02x}'", c);
      return fail(Error(fmt::format("Invalid character {} at position {}", shown, i),
                        ErrorKind::kInvalidData)
                      .context("bad hex"));
    }
  }
  if (text.size() % 2 != 0) {
    return fail(Error("Odd number of digits", ErrorKind::kInvalidData).context("bad hex"));
  }
  Hash out{};
  if (!core::hex_decode(text, out)) return fail(ErrorKind::kInvalidData, "expected 32 bytes");
  return out;
}

std::string format_line(uint64_t seq, const Hash& prev, const Hash& hash, std::string_view event) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. It writes no
  // terminator, hence the explicit end pointer below.
  char seq_text[24];
  const auto seq_end = std::to_chars(seq_text, seq_text + sizeof seq_text, seq).ptr;
  std::string line;
  // The text around the event takes at most 186 bytes (38 of punctuation and names, 20 digits, two
  // 64-digit hashes), so one allocation is enough.
  line.reserve(event.size() + 200);
  line.append(R"({"seq":)").append(seq_text, seq_end);
  line.append(R"(,"prev":")").append(core::hex_encode(prev));
  line.append(R"(","hash":")").append(core::hex_encode(hash));
  line.append(R"(","event":)").append(event);
  line.append("}\n");
  return line;
}

Result<Record> parse_record(std::string_view line) {
  json::Scanner s(line, kMaxJsonDepth);
  Record r;
  // Flags rather than values mark presence, since 0 is a valid `seq` and an empty string a
  // parsable `prev`.
  bool seen_seq = false, seen_prev = false, seen_hash = false, seen_event = false;
  const auto once = [](bool& seen, const std::string& key) -> Result<void> {
    if (seen) return fail(ErrorKind::kInvalidData, "duplicate member `{}`", key);
    seen = true;
    return {};
  };
  TERVAK_TRY(s.object([&](const std::string& key) -> Result<void> {
    if (key == "seq") {
      TERVAK_TRY(once(seen_seq, key));
      TERVAK_ASSIGN_OR_RETURN(auto v, s.u64(), "member `seq`");
      r.seq = v;
    } else if (key == "prev" || key == "hash") {
      TERVAK_TRY(once(key == "prev" ? seen_prev : seen_hash, key));
      TERVAK_ASSIGN_OR_RETURN(auto v, s.string(), fmt::format("member `{}`", key));
      (key == "prev" ? r.prev : r.hash) = std::move(v);
    } else if (key == "event") {
      TERVAK_TRY(once(seen_event, key));
      TERVAK_ASSIGN_OR_RETURN(auto v, s.raw_value(), "member `event`");
      // Copies the raw text, because the view points into `line`, which the caller may reuse for
      // its next read.
      r.event.assign(v);
    } else {
      return fail(ErrorKind::kInvalidData, "unknown member `{}`", key);
    }
    return {};
  }));
  // The object reader stops after the closing brace, so anything but white space behind it has to
  // be refused here.
  TERVAK_TRY(s.expect_end());
  for (const auto& [seen, name] : {std::pair{seen_seq, "seq"}, std::pair{seen_prev, "prev"},
                                   std::pair{seen_hash, "hash"}, std::pair{seen_event, "event"}}) {
    if (!seen) return fail(ErrorKind::kInvalidData, "missing member `{}`", name);
  }
  return r;
}

// `head` is inserted without escaping, so it must be plain hex text. Doubled braces are literal
// ones in the format string.
std::string checkpoint_json(const Checkpoint& cp) {
  return fmt::format(R"({{"seq":{},"head":"{}","pruned_at":{}}})", cp.seq, cp.head, cp.pruned_at);
}

std::string checkpoint_event_json(const Checkpoint& cp) {
  return fmt::format(R"({}{}}})", kCheckpointEventPrefix, checkpoint_json(cp));
}

namespace {

// Reads from the cursor's current place and leaves what follows alone, so it serves both a whole
// text and a nested member; the caller checks the end.
Result<Checkpoint> parse_checkpoint_at(json::Scanner& s) {
  Checkpoint cp;
  bool seen_seq = false, seen_head = false, seen_at = false;
  TERVAK_TRY(s.object([&](const std::string& key) -> Result<void> {
    bool* seen = key == "seq"         ? &seen_seq
                 : key == "head"      ? &seen_head
                 : key == "pruned_at" ? &seen_at
                                      : nullptr;
    // Rejecting unknown keys here also means that the last branch below can be nothing but
    // `pruned_at`.
    if (seen == nullptr) return fail(ErrorKind::kInvalidData, "unknown member `{}`", key);
    if (*seen) return fail(ErrorKind::kInvalidData, "duplicate member `{}`", key);
    *seen = true;
    if (key == "seq") {
      TERVAK_ASSIGN_OR_RETURN(auto v, s.u64(), "member `seq`");
      cp.seq = v;
    } else if (key == "head") {
      TERVAK_ASSIGN_OR_RETURN(auto v, s.string(), "member `head`");
      cp.head = std::move(v);
    } else {
      TERVAK_ASSIGN_OR_RETURN(auto v, s.i64(), "member `pruned_at`");
      cp.pruned_at = v;
    }
    return {};
  }));
  for (const auto& [seen, name] : {std::pair{seen_seq, "seq"}, std::pair{seen_head, "head"},
                                   std::pair{seen_at, "pruned_at"}}) {
    if (!seen) return fail(ErrorKind::kInvalidData, "missing member `{}`", name);
  }
  return cp;
}

}  // namespace

Result<Checkpoint> parse_checkpoint(std::string_view text) {
  json::Scanner s(text, kMaxJsonDepth);
  auto cp = parse_checkpoint_at(s);
  if (!cp) return cp;
  TERVAK_TRY(s.expect_end());
  return cp;
}

Result<Checkpoint> parse_checkpoint_event(std::string_view text) {
  json::Scanner s(text, kMaxJsonDepth);
  // Doubles as the seen flag: already set means a duplicate, still empty after the object means
  // the member is missing.
  std::optional<Checkpoint> cp;
  TERVAK_TRY(s.object([&](const std::string& key) -> Result<void> {
    if (key != "checkpoint") return fail(ErrorKind::kInvalidData, "unknown member `{}`", key);
    if (cp) return fail(ErrorKind::kInvalidData, "duplicate member `checkpoint`");
    TERVAK_ASSIGN_OR_RETURN(auto v, parse_checkpoint_at(s), "member `checkpoint`");
    cp = std::move(v);
    return {};
  }));
  TERVAK_TRY(s.expect_end());
  if (!cp) return fail(ErrorKind::kInvalidData, "missing member `checkpoint`");
  return std::move(*cp);
}

std::string active_path(std::string_view data_dir) {
  std::string out(data_dir);
  // An empty directory adds no slash, which would otherwise turn a relative path into one at the
  // root.
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out.append(kActiveFileName);
  return out;
}

std::string parent_dir(std::string_view log_path) {
  // Trailing slashes are trimmed but a lone "/" stays: "/events.log" gives "/", "logs//events.log"
  // gives "logs".
  std::string_view dir = dir_prefix(log_path);
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return dir.empty() ? std::string(".") : std::string(dir);
}

Result<std::string> log_file_name(std::string_view log_path) {
  const std::string_view name = last_component(log_path);
  if (name.empty() || name == "." || name == ".." || !core::valid_utf8(name)) {
    return fail(ErrorKind::kInvalidInput, "active log path has no UTF-8 file name");
  }
  return std::string(name);
}

Result<std::string> archive_path(std::string_view log_path, uint64_t boundary) {
  TERVAK_ASSIGN_OR_RETURN(auto name, log_file_name(log_path));
  // Padding to 20 digits, the longest a 64-bit number can be, makes names sort in numeric order:
  // 42 ends in eighteen zeros and "42".
  return fmt::format("{}{}.{:020}", dir_prefix(log_path), name, boundary);
}

std::optional<uint64_t> archive_number(std::string_view entry_name, std::string_view log_name) {
  // The length test comes first: it demands at least one digit and keeps the index of the dot in
  // range.
  if (entry_name.size() <= log_name.size() + 1 || !entry_name.starts_with(log_name) ||
      entry_name[log_name.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = entry_name.substr(log_name.size() + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A digit run above the 64-bit maximum fails here instead of wrapping to some smaller boundary.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string base_path(std::string_view log_path) { return with_extension(log_path, "base.json"); }

std::string base_tmp_path(std::string_view log_path) {
  // Replaces just the final "json" of the base path, so the temporary file sits in the same
  // directory as the file it is renamed to.
  return with_extension(base_path(log_path), "json.tmp");
}

}  // namespace tervak::eventlog
