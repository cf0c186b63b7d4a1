/*
 * Reads one event from its JSON text by two routes that fill the same EnforcementEvent. scan_event
 * first tries writer_form, which matches the text piece by piece against the writer's exact
 * layout; when that fails, read_event starts again from the beginning and takes the members in
 * whatever order they come, through the Scanner. The caller's event is reused between calls, so
 * both routes must clear or overwrite its fields, or a value from the previous event would show
 * through. In the general route, member names become single bits, which pick the field, refuse
 * repeats and show what is missing.
 */
#include "ctl/event_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"
#include "eventlog/json_scan.h"
#include "records/parse.h"

namespace tervak::ctl {

namespace {

using eventlog::json::Scanner;

// A member name to its bit, so that each member is read at most once; 0 for unknown names.
template <size_t N>
uint32_t bit_of(const std::string& key, const std::string_view (&names)[N]) {
  // The bit is the name's position in its list: `surface`, second in kEventMembers, gives 2. The
  // case labels further down rest on that order, and a list can hold at most 32 names.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return 1u << i;
  }
  return 0;
}

constexpr std::string_view kEventMembers[] = {
    "ts",      "surface", "subject",        "decision", "enforced", "reason",
    "rule_id", "mode",    "policy_version", "image",    "process"};
// Bit i stands for kEventMembers[i], counted from the right, so the zero among the low nine bits
// is rule_id (bit 6). Reordering the names means changing this mask and the cases in read_event
// with them.
constexpr uint32_t kEventRequired = 0b00110111111;  // all but rule_id, image and process
constexpr std::string_view kSubjectMembers[] = {"path", "sha256_hex", "publisher"};
constexpr std::string_view kImageMembers[] = {"file_id", "mtime_ns", "gone", "unidentified",
                                              "replaced"};
constexpr std::string_view kProcessMembers[] = {"pid", "uid", "login_uid", "ppid", "parent_exe"};
constexpr uint32_t kProcessRequired = 0b11;  // pid and uid

// "true" or "false", as a JSON literal.
Result<bool> boolean(Scanner& s) {
  TERVAK_ASSIGN_OR_RETURN(const std::string_view raw, s.raw_value());
  if (raw == "true") return true;
  if (raw == "false") return false;
  return fail(ErrorKind::kInvalidData, "not a boolean");
}

// Only `true`: the writer omits the flags that are false.
Result<bool> true_flag(Scanner& s) {
  TERVAK_ASSIGN_OR_RETURN(const bool b, boolean(s));
  if (!b) return fail(ErrorKind::kInvalidData, "false is written by omission");
  return true;
}

// Reads a string and maps it through `parse`; a name `parse` does not know fails the event rather
// than leaving the old enum value in place.
template <typename E>
Result<E> named(Scanner& s, std::optional<E> (*parse)(std::string_view)) {
  TERVAK_ASSIGN_OR_RETURN(const std::string text, s.string());
  if (auto e = parse(text)) return *e;
  return fail(ErrorKind::kInvalidData, "unknown name");
}

// Finds a reason by comparing serialized names over this list, so a reason that is not listed here
// makes its event unreadable by both routes.
std::optional<core::Reason> reason_named(std::string_view s) {
  for (auto r : {core::Reason::kDenyRule, core::Reason::kAllowRule, core::Reason::kDefaultDeny,
                 core::Reason::kDefaultAllow, core::Reason::kNonCanonicalPath}) {
    if (core::serialized_name(r) == s) return r;
  }
  return std::nullopt;
}

// Reads one object whose members are among `names` (each at most once), `read(bit)` consuming
// each value; returns the bits seen.
template <size_t N, typename Read>
Result<uint32_t> members(Scanner& s, const std::string_view (&names)[N], Read read) {
  if (s.peek() != '{') return fail(ErrorKind::kInvalidData, "not an object");
  uint32_t seen = 0;
  TERVAK_TRY(s.object([&](const std::string& key) -> Result<void> {
    const uint32_t bit = bit_of(key, names);
    // An unknown name has bit 0, which the `seen` test alone would let through, so it is tested
    // separately.
    if (bit == 0 || (seen & bit) != 0) {
      return fail(ErrorKind::kInvalidData, "unknown or repeated member");
    }
    seen |= bit;
    return read(bit);
  }));
  return seen;
}

Result<void> read_subject(Scanner& s, records::SubjectRef& out) {
  // The optional members are cleared because the object may hold those of an earlier event; `path`
  // needs no clearing, since its absence is an error below.
  out.sha256_hex.reset();
  out.publisher.reset();
  TERVAK_ASSIGN_OR_RETURN(const uint32_t seen,
                          members(s, kSubjectMembers, [&](uint32_t bit) -> Result<void> {
                            TERVAK_ASSIGN_OR_RETURN(std::string text, s.string());
                            if (bit == 1) out.path = std::move(text);
                            if (bit == 2) out.sha256_hex = std::move(text);
                            if (bit == 4) out.publisher = std::move(text);
                            return {};
                          }));
  if ((seen & 1) == 0) return fail(ErrorKind::kInvalidData, "no path");
  return {};
}

Result<void> read_image(Scanner& s, records::ImageEvidence& out) {
  // Members left out of the text keep their default values. None is required, so the bits that
  // members() returns are not looked at.
  out = {};
  TERVAK_TRY(members(s, kImageMembers, [&](uint32_t bit) -> Result<void> {
    switch (bit) {
      case 1: {
        TERVAK_ASSIGN_OR_RETURN(out.file_id, s.string());
        return {};
      }
      case 2: {
        TERVAK_ASSIGN_OR_RETURN(out.mtime_ns, s.i64());
        return {};
      }
      case 4: {
        TERVAK_ASSIGN_OR_RETURN(out.gone, true_flag(s));
        return {};
      }
      case 8: {
        TERVAK_ASSIGN_OR_RETURN(out.unidentified, s.string());
        return {};
      }
      default: {
        TERVAK_ASSIGN_OR_RETURN(out.replaced, true_flag(s));
        return {};
      }
    }
  }));
  return {};
}

Result<uint32_t> u32(Scanner& s) {
  TERVAK_ASSIGN_OR_RETURN(const uint64_t v, s.u64());
  // Checked before the cast, which would otherwise turn 4294967296 into user id 0.
  if (v > UINT32_MAX) return fail(ErrorKind::kInvalidData, "above 32 bits");
  return static_cast<uint32_t>(v);
}

Result<void> read_process(Scanner& s, records::ProcessRef& out) {
  out = {};
  TERVAK_ASSIGN_OR_RETURN(const uint32_t seen,
                          members(s, kProcessMembers, [&](uint32_t bit) -> Result<void> {
                            switch (bit) {
                              case 1: {
                                TERVAK_ASSIGN_OR_RETURN(out.pid, s.i64());
                                return {};
                              }
                              case 2: {
                                TERVAK_ASSIGN_OR_RETURN(out.uid, u32(s));
                                return {};
                              }
                              case 4: {
                                TERVAK_ASSIGN_OR_RETURN(out.login_uid, u32(s));
                                return {};
                              }
                              case 8: {
                                TERVAK_ASSIGN_OR_RETURN(out.ppid, s.i64());
                                return {};
                              }
                              default: {
                                TERVAK_ASSIGN_OR_RETURN(out.parent_exe, s.string());
                                return {};
                              }
                            }
                          }));
  // Comparing with the whole mask demands both members: a pid alone gives 0b01, which is nonzero
  // but not enough.
  if ((seen & kProcessRequired) != kProcessRequired) {
    return fail(ErrorKind::kInvalidData, "missing member");
  }
  return {};
}

Result<void> read_event(Scanner& s, records::EnforcementEvent& e) {
  // Only the optional members are cleared; the others are required, so a successful read has
  // overwritten them.
  e.rule_id.reset();
  e.image.reset();
  e.process.reset();
  TERVAK_ASSIGN_OR_RETURN(
      const uint32_t seen, members(s, kEventMembers, [&](uint32_t bit) -> Result<void> {
        switch (bit) {
          case 1 << 0: {
            TERVAK_ASSIGN_OR_RETURN(e.ts, s.i64());
            return {};
          }
          case 1 << 1: {
            TERVAK_ASSIGN_OR_RETURN(e.surface, named(s, core::parse_surface_name));
            return {};
          }
          case 1 << 2:
            return read_subject(s, e.subject);
          case 1 << 3: {
            TERVAK_ASSIGN_OR_RETURN(e.decision, named(s, core::parse_decision));
            return {};
          }
          case 1 << 4: {
            TERVAK_ASSIGN_OR_RETURN(e.enforced, boolean(s));
            return {};
          }
          case 1 << 5: {
            TERVAK_ASSIGN_OR_RETURN(e.reason, named(s, reason_named));
            return {};
          }
          case 1 << 6: {
            TERVAK_ASSIGN_OR_RETURN(e.rule_id, s.string());
            return {};
          }
          case 1 << 7: {
            TERVAK_ASSIGN_OR_RETURN(e.mode, named(s, core::parse_mode));
            return {};
          }
          case 1 << 8: {
            TERVAK_ASSIGN_OR_RETURN(e.policy_version, s.u64());
            return {};
          }
          // The optional is created only when its member is present, so afterwards it tells
          // whether the event carried one.
          case 1 << 9:
            return read_image(s, e.image.emplace());
          default:
            return read_process(s, e.process.emplace());
        }
      }));
  if ((seen & kEventRequired) != kEventRequired) {
    return fail(ErrorKind::kInvalidData, "missing member");
  }
  // Anything but the end of the text after the closing brace fails the event.
  return s.expect_end();
}

// --- The writer's own form: compact, members in the writer's order, strings without escapes.
// Nearly every event is exactly that, and is read here by matching it piece by piece; anything
// else (white space, another order, an escape, an image) goes to the general reader above.

bool eat_text(std::string_view& in, std::string_view text) {
  // `in` moves only on a match, so a caller can probe for an optional member and carry on from the
  // same place when it is absent.
  if (!in.starts_with(text)) return false;
  in.remove_prefix(text.size());
  return true;
}

// A string without escapes or control characters, in valid UTF-8. One pass without branches
// over the body: this runs for every string of every verdict of a log.
std::optional<std::string_view> plain_string(std::string_view& in) {
  if (in.empty() || in.front() != '"') return std::nullopt;
  // The first quote ends the body, even an escaped one. For `"a\"b"` the body found is `a\`, and
  // its backslash sets `bad`, so a string cut short is refused and not returned.
  const void* quote = std::memchr(in.data() + 1, '"', in.size() - 1);
  if (quote == nullptr) return std::nullopt;
  const size_t end = static_cast<size_t>(static_cast<const char*>(quote) - in.data());
  // `end` is the index of the closing quote: in `"ab",` it is 3, the body is the 2 bytes from
  // index 1, and 4 bytes are consumed.
  const std::string_view body = in.substr(1, end - 1);
  unsigned bad = 0, high = 0;
  for (const char c : body) {
    const auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u == '\\');
    // Bit 7 of `high` ends up set if some byte is outside ASCII, so the UTF-8 check runs only for
    // strings that need it.
    high |= u;
  }
  if (bad != 0 || ((high & 0x80) != 0 && !core::valid_utf8(body))) return std::nullopt;
  in.remove_prefix(end + 1);
  return body;
}

// `"key":"<plain string>"` when present: none when absent, false when malformed.
bool optional_member(std::string_view& in, std::string_view key, std::optional<std::string>& out) {
  // `key` is the literal text up to the value, with the leading comma, the quotes and the colon,
  // such as `,"rule_id":`.
  if (!eat_text(in, key)) {
    out.reset();
    return true;
  }
  const auto v = plain_string(in);
  if (!v) return false;
  // Into the string already there: a reader going verdict after verdict allocates nothing.
  if (out) {
    out->assign(*v);
  } else {
    out.emplace(*v);
  }
  return true;
}

template <typename N>
bool number(std::string_view& in, N& out) {
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  // A value that does not fit N is an error here too, so 4294967296 read into a uint32_t is
  // refused, not wrapped. Empty input also stops here, before in.front() is used.
  if (ec != std::errc() || end == in.data()) return false;
  // JSON has no leading zeros and no '+'; from_chars took neither a fraction nor an exponent,
  // which the next byte check refuses.
  const size_t n = static_cast<size_t>(end - in.data());
  // `0` has n = 1 and passes; `07` has n = 2 with a zero first and is refused; for `-07` the first
  // digit is at index 1, and n = 3 is above 2, so it is refused as well.
  const size_t digits_at = in.front() == '-' ? 1 : 0;
  if (n > digits_at + 1 && in[digits_at] == '0') return false;
  in.remove_prefix(n);
  return true;
}

template <typename E>
bool name(std::string_view& in, std::optional<E> (*parse)(std::string_view), E& out) {
  const auto v = plain_string(in);
  if (!v) return false;
  const auto e = parse(*v);
  if (!e) return false;
  out = *e;
  return true;
}

// Each step consumes what it matched, so the order of the conditions is the layout itself and
// cannot be rearranged. On false, `e` may be half filled and must not be used until read_event has
// gone over it.
bool writer_form(std::string_view in, records::EnforcementEvent& e) {
  if (!eat_text(in, R"({"ts":)") || !number(in, e.ts) || !eat_text(in, R"(,"surface":)") ||
      !name(in, core::parse_surface_name, e.surface) || !eat_text(in, R"(,"subject":{"path":)")) {
    return false;
  }
  const auto p = plain_string(in);
  if (!p) return false;
  e.subject.path.assign(*p);
  if (!optional_member(in, R"(,"sha256_hex":)", e.subject.sha256_hex) ||
      !optional_member(in, R"(,"publisher":)", e.subject.publisher) ||
      !eat_text(in, R"(},"decision":)") || !name(in, core::parse_decision, e.decision) ||
      !eat_text(in, R"(,"enforced":)")) {
    return false;
  }
  if (eat_text(in, "true")) {
    e.enforced = true;
  } else if (eat_text(in, "false")) {
    e.enforced = false;
  } else {
    return false;
  }
  // This layout has no image, so one left from an earlier event is dropped. An event that does
  // carry an image fails a later match and goes to read_event.
  e.image.reset();
  if (!eat_text(in, R"(,"reason":)") || !name(in, reason_named, e.reason) ||
      !optional_member(in, R"(,"rule_id":)", e.rule_id) || !eat_text(in, R"(,"mode":)") ||
      !name(in, core::parse_mode, e.mode) || !eat_text(in, R"(,"policy_version":)") ||
      !number(in, e.policy_version)) {
    return false;
  }
  if (!eat_text(in, R"(,"process":{"pid":)")) {
    e.process.reset();
    // The closing brace must be all that remains, which also turns away trailing white space.
    return in == "}";
  }
  // A live exec's process, in the writer's order.
  records::ProcessRef& proc = e.process ? *e.process : e.process.emplace();
  if (!number(in, proc.pid) || !eat_text(in, R"(,"uid":)") || !number(in, proc.uid)) return false;
  proc.login_uid.reset();
  // emplace() runs only once the key has matched, so an absent login_uid stays none and does not
  // become 0.
  if (eat_text(in, R"(,"login_uid":)") && !number(in, proc.login_uid.emplace())) return false;
  proc.ppid.reset();
  if (eat_text(in, R"(,"ppid":)") && !number(in, proc.ppid.emplace())) return false;
  return optional_member(in, R"(,"parent_exe":)", proc.parent_exe) && in == "}}";
}

}  // namespace

bool scan_event(std::string_view text, records::EnforcementEvent& into) {
  if (writer_form(text, into)) return true;
  // The scan restarts on the full text, because writer_form consumed only its own copy of the
  // view. If this reader fails as well, `into` is left partly written.
  Scanner s(text, static_cast<int>(records::kMaxRecordDepth));
  return read_event(s, into).has_value();
}

}  // namespace tervak::ctl
