/*
 * Filters events by target and level, then writes each one as a line through a spdlog sink or as a
 * datagram to the journal's socket. One mutex-guarded state holds the filter, the destination and
 * the loggers made for each target. `emit` decides under that lock and writes after releasing it,
 * holding a shared pointer so that a destination replaced meanwhile stays alive. Records sent to
 * spdlog's default logger come back through `emit`. Reports of failed runs bypass this state and
 * open their own journal connection, so they do not depend on a log being installed.
 */
#include "platform/diag.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/text_escape.h"
#include "platform/mutex.h"

namespace tervak::diag {

namespace {

// Lies below the lowest Level (kError is 1), so the test `level <= kOff` lets no event through.
constexpr int kOff = 0;

struct Directive {
  std::string target;  // empty: applies to every target
  // The most verbose Level let through, or kOff.
  int level;
};

// The most specific directive (longest target prefix at a `::` boundary) decides, the later one
// among equally specific ones; a target no directive names is off, as in the directive syntax the
// filter follows.
struct Filter {
  std::vector<Directive> directives;

  int level_for(std::string_view target) const {
    // Starts below zero so that a directive with an empty target, whose length is 0, can still
    // win. With "info,a::b=debug" the target "a::b::c" gets debug, while "a::bc" gets info because
    // its remainder "c" does not start with "::".
    int best_len = -1;
    int level = kOff;
    for (const auto& d : directives) {
      const bool applies =
          d.target.empty() ||
          (target.starts_with(d.target) &&
           (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
      if (applies && static_cast<int>(d.target.size()) >= best_len) {
        best_len = static_cast<int>(d.target.size());
        level = d.level;
      }
    }
    return level;
  }
};

// Ignores case. An empty result is not yet an error for a bare word, which `parse` then tries as a
// target name.
std::optional<int> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "off") return kOff;
  if (t == "error") return static_cast<int>(Level::kError);
  if (t == "warn") return static_cast<int>(Level::kWarn);
  if (t == "info") return static_cast<int>(Level::kInfo);
  if (t == "debug") return static_cast<int>(Level::kDebug);
  if (t == "trace") return static_cast<int>(Level::kTrace);
  return std::nullopt;
}

// An empty name must fail here: stored in a Directive it would apply to every target, so "=debug"
// is refused rather than read as "debug".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// One malformed directive rejects the whole text, while empty pieces between commas are skipped.
// Text with no directive at all is also rejected, which lets `filter_or_info` treat an absent
// value and a bad one alike.
std::optional<Filter> parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  // `<=` allows one last pass after a trailing comma, where the piece is empty. With no comma
  // left, `pos` becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = text.substr(pos, comma - pos);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.remove_suffix(1);
    pos = comma + 1;
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // The level reading comes first, so "debug" sets the level of all targets and can't name
      // one. Another word, such as "net", turns that target on at trace.
      if (auto l = parse_level(d)) {
        f.directives.push_back({"", *l});
      } else if (valid_target(d)) {
        f.directives.push_back({std::string(d), static_cast<int>(Level::kTrace)});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = d.substr(0, eq);
    auto l = parse_level(d.substr(eq + 1));
    // Spaces were trimmed only at the ends of the directive, so "net = info" fails here on both
    // its target and its level.
    if (!l || !valid_target(target)) return std::nullopt;
    f.directives.push_back({std::string(target), *l});
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Upper-case level names padded to five columns: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's own level numbers, from trace at 0 to off at 6. The clamp sends any
    // larger number to the empty last name.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                  "ERROR", "CRIT",  ""};
    auto name = kNames[std::min<size_t>(static_cast<size_t>(msg.level), 6)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    // Level has nothing above kError, so spdlog's critical records become errors.
    default:
      return Level::kError;
  }
}

// Sink of spdlog's default logger: records that code writes through spdlog directly are
// forwarded into the diagnostic log, under the same filter and format. `emit` does its own
// locking, so this sink needs none.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // This doesn't loop back: `emit` writes to loggers bound to the installed sink or to the
    // journal, not to the default logger that owns this sink.
    emit(from_spd(msg.level), target.empty() ? "log" : target,
         std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// The message and its fields as the line shows them after the target.
// Text values are quoted; the only unescaped '"' in one is its closing quote, so a reader
// splitting the line on quotes sees the value whole whatever it holds.
std::string render(std::string_view message, Fields fields) {
  std::string line;
  core::append_escaped(line, message, core::kLogText);
  for (const auto& f : fields) {
    line += ' ';
    core::append_escaped(line, f.key, core::kLogText);
    line += '=';
    if (f.quoted) {
      line += '"';
      core::append_escaped(line, f.value, core::kLogValue);
      line += '"';
    } else {
      core::append_escaped(line, f.value, core::kLogText);
    }
  }
  return line;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

// syslog(3) priorities, which the journal uses.
int journal_priority(Level level) {
  switch (level) {
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
    case Level::kTrace:
      return 7;
  }
  return 6;
}

// Maps "exit-code" to "EXIT_CODE" and "1st" to "TERVAK_1ST". Different keys can meet in one name
// ("a-b" and "a_b" both give "A_B"); the entry then carries that field twice.
std::string journal_field_name(std::string_view key) {
  std::string name;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    // The bound keeps out bytes above ASCII that a locale might count as letters.
    if (std::isalnum(c) && c < 0x80) {
      name += static_cast<char>(std::toupper(c));
    } else {
      name += '_';
    }
  }
  // The journal refuses names that are empty or begin with a digit or '_' (those are its own).
  if (name.empty() || name.front() == '_' ||
      std::isdigit(static_cast<unsigned char>(name.front()))) {
    name.insert(0, "TERVAK_");
  }
  // Runs after the first prefixing, on the final spelling: "message" becomes "TERVAK_MESSAGE", and
  // "tervak_level" becomes "TERVAK_TERVAK_LEVEL".
  for (std::string_view own :
       {"MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "TERVAK_LEVEL", "TERVAK_TARGET"}) {
    if (name == own) name.insert(0, "TERVAK_");
  }
  // The journal takes field names of at most 64 bytes. Cutting comes last so that the added prefix
  // counts too.
  return name.substr(0, 64);
}

// Adds one field to `out`. `name` is written unchecked, so it must already be a valid journal
// name; keys from events pass through `journal_field_name` first.
void append_journal_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    // The shifts give little-endian order on any host. For "a\nb" the length is 3, sent as byte 3
    // followed by seven zero bytes, then the value. The newline that ends the field is not
    // counted.
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

// Writes all of `text` to `fd`, going on after a signal.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    // Gives up without a word on any other error, as there is nowhere left to report it. Stopping
    // at 0 also keeps the loop from spinning.
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

// The journal as destination: a datagram socket connected to its native socket, and where a
// line goes when an entry cannot be sent. Shared by the emitting threads; sends need no lock
// (one datagram is one entry), the fallback's lines do when it is a stream object.
struct Journal {
  int fd = -1;  // -1: the socket could not be reached
  platform::Mutex fallback_mu;
  std::ostream* fallback TERVAK_PT_GUARDED_BY(fallback_mu) = nullptr;  // nullptr: standard output

  Journal() = default;
  // A copy would close the same descriptor a second time.
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (fd >= 0) ::close(fd);
  }

  // Never returns null: each failure leaves `fd` at -1, and `write` then goes straight to the
  // fallback.
  static std::shared_ptr<Journal> connect(const std::string& path, std::ostream* fallback) {
    auto j = std::make_shared<Journal>();
    j->fallback = fallback;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating zero, which comes from the zeroed `addr`.
    if (path.size() >= sizeof addr.sun_path) return j;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return j;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return j;
    }
    // Handed over only once connected, so a valid `fd` means a usable peer and the destructor
    // closes it.
    j->fd = fd;
    return j;
  }

  void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (fd >= 0) {
      const std::string entry =
          journal_entry(level, target, message, fields, program_invocation_short_name);
      ssize_t n;
      do {
        n = ::send(fd, entry.data(), entry.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      // A datagram goes out whole or not at all. Any failure, such as an entry too large for the
      // socket, falls through to the plain line below, so the event is still written.
      if (n == static_cast<ssize_t>(entry.size())) return;
    }
    // The priority prefix carries the level; the target, which no field carries here, stays.
    const std::string line =
        fmt::format("<{}>{}: {}\n", journal_priority(level), target, render(message, fields));
    // The pointer itself is read without the lock because it is set before the object is shared;
    // the lock covers the stream it points to.
    if (fallback != nullptr) {
      platform::MutexLock lock(fallback_mu);
      *fallback << line << std::flush;
      return;
    }
    // One write per line, so lines from several threads do not interleave.
    write_all(1, line);
  }
};

struct State {
  platform::Mutex mu;
  bool installed TERVAK_GUARDED_BY(mu) = false;
  Filter filter TERVAK_GUARDED_BY(mu);
  spdlog::sink_ptr sink TERVAK_GUARDED_BY(mu);
  std::shared_ptr<Journal> journal TERVAK_GUARDED_BY(mu);  // set: the journal replaces `sink`
  // One logger per target, since spdlog prints a logger's name as the target. `std::less<>` allows
  // lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers TERVAK_GUARDED_BY(mu);
};

State& state() {
  static State s;
  return s;
}

// The sink is left open to all levels because `emit` has already filtered. The custom 'L' flag
// must be added before the pattern that uses it is compiled.
void prepare(spdlog::sink_ptr& sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('L');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::trace);
}

// The callers set either `sink` or `journal` and leave the other null. Cached loggers must go,
// because they still hold the previous sink.
void set_sink_locked(State& s, spdlog::sink_ptr sink, Filter filter,
                     std::shared_ptr<Journal> journal = nullptr) TERVAK_REQUIRES(s.mu) {
  s.filter = std::move(filter);
  s.sink = std::move(sink);
  s.journal = std::move(journal);
  s.loggers.clear();
  s.installed = true;
}

bool is_journal_stream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return journal_stream_matches(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

void forward_default_logger() {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

// The fallback dereference relies on "info" being a valid directive.
Filter filter_or_info(std::string_view directives) {
  if (auto f = parse(directives)) return *std::move(f);
  return *parse("info");
}

}  // namespace

bool parse_filter(std::string_view directives) { return parse(directives).has_value(); }

bool install(const char* env_value, bool color) {
  std::shared_ptr<Journal> journal;
  spdlog::sink_ptr sink;
  // Descriptor 1 is tested, as that is where the log goes; `write_failure` tests descriptor 2
  // separately.
  if (is_journal_stream(1)) {
    journal = Journal::connect(kJournalSocket, nullptr);
  } else {
    // The caller has already decided whether standard output is a terminal.
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? spdlog::color_mode::always
                                                                       : spdlog::color_mode::never);
    prepare(sink);
  }
  {
    State& s = state();
    platform::MutexLock lock(s.mu);
    // Checked and set under one lock: two racing installs must not both succeed.
    if (s.installed) return false;
    set_sink_locked(s, std::move(sink), filter_or_info(env_value ? env_value : ""),
                    std::move(journal));
  }
  // Comes after the state is set, so that forwarded records find a log installed, and outside the
  // lock. A refused second install never gets this far and leaves the default logger alone.
  forward_default_logger();
  return true;
}

// "8:1234" matches device 8, inode 1234.
bool journal_stream_matches(const char* value, uint64_t stdout_dev, uint64_t stdout_ino) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t dev = 0, ino = 0;
  const auto number = [](std::string_view digits, uint64_t& out) {
    if (digits.empty()) return false;
    // Requiring the parse to end at the last digit refuses values such as "12x", and an
    // overflowing number fails through `ec`.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  return number(text.substr(0, colon), dev) && number(text.substr(colon + 1), ino) &&
         dev == stdout_dev && ino == stdout_ino;
}

// A warning "busy" from target "net" with port=80 gives MESSAGE=busy port=80, PRIORITY=4, the
// identifier, TERVAK_LEVEL=WARN, TERVAK_TARGET=net and PORT=80, each ended by a newline.
std::string journal_entry(Level level, std::string_view target, std::string_view message,
                          Fields fields, std::string_view identifier) {
  std::string out;
  // The level is the entry's PRIORITY and the target its TERVAK_TARGET: neither is repeated in
  // the text an operator reads.
  append_journal_field(out, "MESSAGE", render(message, fields));
  append_journal_field(out, "PRIORITY", fmt::to_string(journal_priority(level)));
  append_journal_field(out, "SYSLOG_IDENTIFIER", identifier);
  append_journal_field(out, "TERVAK_LEVEL", level_name(level));
  append_journal_field(out, "TERVAK_TARGET", target);
  for (const auto& f : fields) append_journal_field(out, journal_field_name(f.key), f.value);
  return out;
}

std::string failure_entry(std::string_view report, std::string_view identifier) {
  while (report.ends_with('\n')) report.remove_suffix(1);
  std::string out;
  append_journal_field(out, "MESSAGE", report);
  append_journal_field(out, "PRIORITY", fmt::to_string(journal_priority(Level::kError)));
  append_journal_field(out, "SYSLOG_IDENTIFIER", identifier);
  return out;
}

// At kError, "a\n\nb" becomes "<3>a\n<3>\n<3>b\n": a missing final newline is added. Empty text
// stays empty.
std::string with_priority_prefix(std::string_view text, Level level) {
  const std::string prefix = fmt::format("<{}>", journal_priority(level));
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out += prefix;
    out += line;
    out += '\n';
    // Without the npos case, nl + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

void write_failure(std::string_view report) {
  write_failure_to(report, is_journal_stream(2) ? kJournalSocket : "", 2);
}

void write_failure_to(std::string_view report, const std::string& journal_socket, int fd) {
  if (journal_socket.empty()) {
    write_all(fd, report);
    return;
  }
  // The connection lives only for this report and is closed when `journal` leaves scope. A failed
  // connect or send falls through to the prefixed text.
  if (const auto journal = Journal::connect(journal_socket, nullptr); journal->fd >= 0) {
    const std::string entry = failure_entry(report, program_invocation_short_name);
    ssize_t n;
    do {
      n = ::send(journal->fd, entry.data(), entry.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(entry.size())) return;
  }
  write_all(fd, with_priority_prefix(report, Level::kError));
}

// Unlike `install`, this doesn't check `installed`, so tests can switch destinations repeatedly.
// `fallback` is kept by pointer and must outlive the logging.
void journal_for_test(const std::string& socket_path, std::ostream& fallback,
                      std::string_view directives) {
  auto journal = Journal::connect(socket_path, &fallback);
  {
    State& s = state();
    platform::MutexLock lock(s.mu);
    set_sink_locked(s, nullptr, filter_or_info(directives), std::move(journal));
  }
  forward_default_logger();
}

// The sink keeps a reference to `out`, which must therefore outlive the logging or the next
// replacement.
void capture_for_test(std::ostream& out, std::string_view directives) {
  spdlog::sink_ptr sink =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out, /*force_flush=*/true);
  prepare(sink);
  {
    State& s = state();
    platform::MutexLock lock(s.mu);
    set_sink_locked(s, std::move(sink), filter_or_info(directives));
  }
  forward_default_logger();
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  platform::MutexLock lock(s.mu);
  // A smaller number is more severe: under an info filter (3), warn (2) passes and debug (4)
  // doesn't. `emit` repeats this test under its own lock, so a caller need not ask first.
  return s.installed && static_cast<int>(level) <= s.filter.level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Journal> journal;
  {
    State& s = state();
    platform::MutexLock lock(s.mu);
    if (!s.installed || static_cast<int>(level) > s.filter.level_for(target)) return;
    if (s.journal) {
      journal = s.journal;
    } else {
      auto it = s.loggers.find(target);
      if (it == s.loggers.end()) {
        // Made on a target's first event and kept until the destination is replaced. The logger
        // lets all levels through, as the filter has already decided, and flushes after each
        // record.
        auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        it = s.loggers.emplace(std::string(target), std::move(l)).first;
      }
      logger = it->second;
    }
  }
  // Both writes happen after the lock is released, so a slow destination doesn't hold up filter
  // checks in other threads.
  if (journal) {
    journal->write(level, target, message, fields);
  } else {
    // The text is passed as an argument to "{}", not as the format itself, so braces in a message
    // are printed as they are.
    logger->log(to_spd(level), "{}", render(message, fields));
  }
}

}  // namespace tervak::diag
