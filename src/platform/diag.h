// The diagnostic log: one line per event on standard output,
//   <timestamp>  <LEVEL> <target>: <message> key="text" key=42 key=true
// filtered per target by directives from TERVAK_LOG ("debug", or
// "info,tervak_enforcer::apply=debug"). Messages, keys and values are written through the one
// escaper of text outputs (core/text_escape.h) in its log styles: controls as "\n", "\x1b" (a C1
// control as its two bytes, "\xc2\x9b"), invisible and bidirectional characters as "\u{202e}",
// bytes that are not well-formed UTF-8 as "\xNN", so an event stays one line whatever text it
// carries and reads as it was written. Text values are always quoted, with '"' and '\' escaped by
// a backslash: whatever a value holds (a file named `x decision=Allow`, say), it ends at its
// closing quote and cannot forge a field. Numbers and booleans are written bare. Records written
// through spdlog's default logger are forwarded into the same log (target: the logger's name, "log"
// when it has none).
//
// Under a service manager whose journal reads standard output (JOURNAL_STREAM names that very
// stream), the log goes to the journal's own socket instead: one entry per event, without the
// timestamp (the journal keeps its own), with the level as the entry's priority (and its name as
// TERVAK_LEVEL), the target as TERVAK_TARGET and each field as a journal field of its upper-cased
// key (`decision` becomes DECISION), so entries can be selected by field. The entry's text
// (MESSAGE) is the message and its fields as the line shows them, escaped as the line is, neither
// level nor target repeated; the fields' own values are the values as given, byte for byte, since
// the journal stores them as data (a value with a line feed is sent in the journal's binary form).
// When the socket cannot take an entry, "<target>: <text>" goes to standard output with the
// journal's "<priority>" prefix.
//
// A failed run's report ("Error: ..." and its causes) goes where standard error goes, through
// `write_failure`: under the journal it is one entry at priority err, so `journalctl -p err`
// shows why the agent refused to start.
//
// Emitting is thread-safe; `install` and `capture_for_test` are called once, before any thread
// that logs is started. Before `install` events are dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tervak::diag {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// One `key=value` of an event. Keys are names chosen in code; values may carry outside text.
struct Field {
  std::string_view key;
  std::string value;
  bool quoted;  // text (quoted and escaped on output) rather than a number or boolean

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  // A lone `char` is text, not a number: it has no constructor, so passing one does not compile.
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char>) Field(std::string_view k, T v)
      : key(k), value(fmt::to_string(v)), quoted(false) {}
};
using Fields = std::initializer_list<Field>;

// Parses a filter in directive syntax. Returns false (and leaves nothing installed) when the
// text does not parse; the caller then uses "info".
bool parse_filter(std::string_view directives);

// Installs the stdout sink with the filter from `env_value` (nullptr = absent) and colour when
// `color` is true. Returns false when a log was already installed in this process.
bool install(const char* env_value, bool color);

// Routes all events to `out` (no colour) with the given filter; for tests. Replaces any sink.
void capture_for_test(std::ostream& out, std::string_view directives = "debug");

// True when JOURNAL_STREAM's value ("<device>:<inode>", decimal) names the file standard output
// is (`stdout_dev`, `stdout_ino`). The variable is inherited by children whose output goes
// elsewhere, so it counts only when the stream is still the one the manager connected.
bool journal_stream_matches(const char* value, uint64_t stdout_dev, uint64_t stdout_ino);

// One journal entry in the native protocol: newline-terminated FIELD=value pairs, a value holding
// a newline written as the field name, a newline, its length (64-bit little-endian) and its bytes.
// Field keys become upper-case names of letters, digits and '_'; a key that would replace one of
// the entry's own fields (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, TERVAK_LEVEL, TERVAK_TARGET)
// gets "TERVAK_" in front. `identifier` is the program's name.
std::string journal_entry(Level level, std::string_view target, std::string_view message,
                          Fields fields, std::string_view identifier);

// The journal entry of a failed run's report (Error::report()): the whole text, causes
// included, as MESSAGE (its final newline dropped), at priority err, under `identifier`.
std::string failure_entry(std::string_view report, std::string_view identifier);

// `text` with every line (an empty one included) prefixed "<N>", N the journal priority of
// `level`: what the journal reads from a stream as that line's priority.
std::string with_priority_prefix(std::string_view text, Level level);

// Writes a failed run's report where standard error goes. When standard error is the journal's
// stream (JOURNAL_STREAM names it), the report is sent as `failure_entry`, or, when the journal's
// socket cannot take it, written to standard error `with_priority_prefix` err; otherwise it is
// written unchanged, as a terminal or a pipe reader expects it. Safe before `install`.
void write_failure(std::string_view report);
// The same with the journal's socket (empty: standard error is not the journal) and the
// descriptor of standard error given; for tests.
void write_failure_to(std::string_view report, const std::string& journal_socket, int fd);

// Routes all events to the journal socket at `socket_path` with the given filter, and the
// fallback lines to `fallback`; for tests. Replaces any sink.
void journal_for_test(const std::string& socket_path, std::ostream& fallback,
                      std::string_view directives = "debug");

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view t, std::string_view m, Fields f = {}) {
  emit(Level::kError, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
  emit(Level::kWarn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
  emit(Level::kInfo, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
  emit(Level::kDebug, t, m, f);
}

}  // namespace tervak::diag
