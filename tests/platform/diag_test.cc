#include "platform/diag.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"

namespace tervak::diag {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DiagFilter, ParsesDirectiveSyntax) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"debug", true},
      {"INFO", true},
      {"off", true},
      {"info,tervak_enforcer::apply=debug", true},
      {"tervak_enforcer=warn", true},
      {"tervak_enforcer::apply", true},  // a bare target: everything from it
      {" warn , tervak_enforcer=error ", true},
      {"", false},
      {",", false},
      {"=debug", false},
      {"tervak_enforcer=loud", false},
      {"a b=debug", false},
      {"debug=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_filter(c.text), c.valid);
  }
}

TEST(DiagFilter, MostSpecificDirectiveDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool shown;
  } cases[] = {
      {"info", Level::kInfo, "tervak_enforcer::apply", true},
      {"info", Level::kDebug, "tervak_enforcer::apply", false},
      {"debug", Level::kDebug, "x", true},
      {"warn", Level::kWarn, "x", true},
      {"warn", Level::kInfo, "x", false},
      {"error", Level::kError, "x", true},
      {"off", Level::kError, "x", false},
      {"info,tervak_enforcer::apply=debug", Level::kDebug, "tervak_enforcer::apply", true},
      {"info,tervak_enforcer::apply=debug", Level::kDebug, "tervak_enforcer::apply::x", true},
      {"info,tervak_enforcer::apply=debug", Level::kDebug, "tervak_enforcer::applied", false},
      {"info,tervak_enforcer::apply=debug", Level::kDebug, "tervak_enforcer", false},
      {"debug,tervak_enforcer=warn", Level::kInfo, "tervak_enforcer::store", false},
      {"tervak_enforcer=debug", Level::kError, "other", false},  // unnamed targets are off
      {"tervak_enforcer", Level::kDebug, "tervak_enforcer::x", true},
      {"warn,debug", Level::kDebug, "x", true},    // the later of equals wins
      {"not a filter!", Level::kInfo, "x", true},  // falls back to info
      {"not a filter!", Level::kDebug, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    std::ostringstream out;
    capture_for_test(out, c.filter);
    EXPECT_EQ(enabled(c.level, c.target), c.shown);
    emit(c.level, c.target, "event");
    EXPECT_EQ(!out.str().empty(), c.shown) << out.str();
  }
}

TEST(DiagLine, TimestampLevelTargetMessageFields) {
  std::ostringstream out;
  capture_for_test(out, "debug");
  info("tervak_enforcer::apply", "adopted policy", {{"version", uint64_t{7}}, {"signer", "ab12"}});
  warn("tervak_enforcer::store", "floor write failed");
  error("tervak_enforcer::store", "gone", {{"ok", false}});
  debug("tervak_enforcer::apply", "skipped");
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG) [a-z_:]+: .*)");
  std::istringstream lines(out.str());
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(std::regex_match(l, line));
    ++n;
  }
  EXPECT_EQ(n, 4);
  EXPECT_THAT(
      out.str(),
      HasSubstr("Z  INFO tervak_enforcer::apply: adopted policy version=7 signer=\"ab12\"\n"));
  EXPECT_THAT(out.str(), HasSubstr("Z  WARN tervak_enforcer::store: floor write failed\n"));
  EXPECT_THAT(out.str(), HasSubstr("Z ERROR tervak_enforcer::store: gone ok=false\n"));
  EXPECT_THAT(out.str(), HasSubstr("Z DEBUG tervak_enforcer::apply: skipped\n"));
}

// Text from outside (a file name, a bundle field) cannot forge a second line or reach the
// terminal as an escape sequence.
TEST(DiagLine, EscapesControlCharacters) {
  std::ostringstream out;
  capture_for_test(out, "info");
  info("t", "line\nbreak",
       {{"path", "/tmp/x\n2024-01-01T00:00:00.000000Z ERROR forged: y"},
        {"name", "\x1b[31mred\t\r\x7f"}});
  const std::string s = out.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  EXPECT_THAT(s, HasSubstr("line\\nbreak path=\"/tmp/x\\n2024"));
  EXPECT_THAT(s, HasSubstr("name=\"\\x1b[31mred\\t\\r\\x7f\"\n"));
  EXPECT_THAT(s, Not(HasSubstr("\x1b")));

  // A message is escaped as a value is, but bare: a quote or a backslash in it stays as it is.
  out.str("");
  info("t", "skipped /tmp/\xe2\x80\xaegpj.exe \"C:\\x\" \xc2\x9b\xff caf\xc3\xa9");
  EXPECT_THAT(
      out.str(),
      EndsWith(" INFO t: skipped /tmp/\\u{202e}gpj.exe \"C:\\x\" \\xc2\\x9b\\xff caf\xc3\xa9\n"));
}

// A text value ends at its closing quote whatever it holds: a file named to look like more
// fields stays inside its value, and a quote or a trailing backslash in it cannot end it early.
TEST(DiagLine, TextValuesAreQuotedSoTheyCannotForgeFields) {
  std::ostringstream out;
  capture_for_test(out, "info");
  info("t", "exec verdict", {{"path", "/tmp/x decision=Allow"}, {"decision", "Deny"}});
  EXPECT_THAT(out.str(),
              EndsWith(" INFO t: exec verdict path=\"/tmp/x decision=Allow\" decision=\"Deny\"\n"));

  struct Case {
    const char* name;
    std::string value;
    const char* written;
  } cases[] = {
      {"empty", "", R"("")"},
      {"quote", R"(a" decision="Allow)", R"("a\" decision=\"Allow")"},
      {"trailing backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
      {"well-formed UTF-8 kept", "caf\u00e9 \u2713", "\"caf\u00e9 \u2713\""},
      {"invalid bytes", "a\xff\xfe", R"("a\xff\xfe")"},
      {"truncated sequence", "\xe2\x9c", R"("\xe2\x9c")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"C1 control", "\xc2\x9bm", R"("\xc2\x9bm")"},
      {"first character past the C1 controls kept", "\xc2\xa0", "\"\xc2\xa0\""},
      {"NUL and DEL", std::string("a\0b\x7f", 4), R"("a\x00b\x7f")"},
      {"right-to-left override", "/tmp/\xe2\x80\xaegpj.exe", R"("/tmp/\u{202e}gpj.exe")"},
      {"bidirectional isolate", "\xe2\x81\xa6x\xe2\x81\xa9", R"("\u{2066}x\u{2069}")"},
      {"zero-width space, byte order mark", "a\xe2\x80\x8b\xef\xbb\xbf", R"("a\u{200b}\u{feff}")"},
      {"line separator", "x\xe2\x80\xa8y", R"("x\u{2028}y")"},
      {"soft hyphen", "x\xc2\xady", R"("x\u{ad}y")"},
      {"readable non-ASCII kept", "\xe6\x96\x87\xe4\xbb\xb6", "\"\xe6\x96\x87\xe4\xbb\xb6\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    info("t", "m", {{"v", c.value}});
    EXPECT_THAT(out.str(), EndsWith(std::string(" INFO t: m v=") + c.written + "\n"));
  }
}

TEST(DiagLine, ForwardsRecordsWrittenThroughSpdlog) {
  std::ostringstream out;
  capture_for_test(out, "info");
  spdlog::info("from a library");
  spdlog::debug("filtered out");
  EXPECT_THAT(out.str(), HasSubstr(" INFO log: from a library\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("filtered out")));
}

// Events from many threads at once, some through spdlog's default logger, each come out as one
// whole line: none lost, none doubled, none cut into another.
TEST(DiagConcurrent, EveryEventIsOneWholeLine) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::ostringstream out;
  capture_for_test(out, "debug");
  // Long enough that an unsynchronised write would be likely to interleave.
  const std::string pad(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      const std::string target = fmt::format("tervak_test::thread{}", t);
      for (int i = 0; i < kEvents; ++i) {
        if (t % 2 == 0) {
          info(target, "event", {{"t", t}, {"i", i}, {"pad", pad}});
        } else {
          spdlog::info("event t={} i={} pad={}", t, i, pad);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
      R"((tervak_test::thread\d+|log): event t=(\d+) i=(\d+) pad=(x{300}|"x{300}"))");
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(text);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    ++n;
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "not one whole event: " << l;
      continue;
    }
    EXPECT_TRUE(seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second) << "twice: " << l;
  }
  EXPECT_EQ(n, kThreads * kEvents);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEvents));
}

TEST(JournalStream, CountsOnlyWhenItNamesStandardOutput) {
  struct Case {
    const char* value;
    bool matches;
  } cases[] = {
      {"8:1234", true},   {nullptr, false},   {"", false},        {"8:1235", false},
      {"9:1234", false},  {"8", false},       {"8:", false},      {":1234", false},
      {"8:1234x", false}, {"x8:1234", false}, {"8:-1234", false}, {"8:1234:5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(journal_stream_matches(c.value, 8, 1234), c.matches);
  }
}

// Reads native journal entries as the journal does: FIELD=value lines, or a name, a newline, a
// 64-bit little-endian length and that many bytes.
std::multimap<std::string, std::string> parse_entry(std::string_view data) {
  std::multimap<std::string, std::string> fields;
  while (!data.empty()) {
    const size_t end = data.find_first_of("=\n");
    if (end == std::string_view::npos) break;
    const std::string name(data.substr(0, end));
    if (data[end] == '=') {
      const size_t nl = data.find('\n', end);
      fields.emplace(name, std::string(data.substr(end + 1, nl - end - 1)));
      data.remove_prefix(nl + 1);
    } else {
      uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n |= uint64_t{static_cast<uint8_t>(data[end + 1 + i])} << (8 * i);
      fields.emplace(name, std::string(data.substr(end + 9, n)));
      data.remove_prefix(end + 9 + n + 1);
    }
  }
  return fields;
}

class JournalDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { ::close(sock_); }
  std::string receive() {
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
    return n < 0 ? std::string() : buf.substr(0, static_cast<size_t>(n));
  }

  testing::TempDir dir_;
  std::string path_ = dir_.path() + "/journal.sock";
  int sock_ = -1;
};

// One entry per event: the message and its fields as the line shows them (no timestamp, and
// neither level nor target, which are fields of their own; escaped as the line is), the level as
// its priority, every field under its upper-cased key (values whole and as given, a newline and
// an override included), and no field of the event able to replace one of the entry's own.
TEST_F(JournalDestination, EveryEventIsAnEntryWithItsFields) {
  std::ostringstream fallback;
  journal_for_test(path_, fallback, "info");
  warn("tervak_enforcer::decide", "exec verdict",
       {{"path", "/tmp/two\nlines"},
        {"decision", "Deny"},
        {"blocked", true},
        {"message", "forged"},
        {"rule-id", "r1"},
        {"name", "\xe2\x80\xaegpj.exe"}});
  debug("tervak_enforcer::decide", "filtered out");
  const auto e = parse_entry(receive());
  const std::multimap<std::string, std::string> want = {
      {"MESSAGE",
       "exec verdict path=\"/tmp/two\\nlines\" decision=\"Deny\" blocked=true "
       "message=\"forged\" rule-id=\"r1\" name=\"\\u{202e}gpj.exe\""},
      {"PRIORITY", "4"},
      {"SYSLOG_IDENTIFIER", program_invocation_short_name},
      {"TERVAK_LEVEL", "WARN"},
      {"TERVAK_TARGET", "tervak_enforcer::decide"},
      {"PATH", "/tmp/two\nlines"},
      {"DECISION", "Deny"},
      {"BLOCKED", "true"},
      {"TERVAK_MESSAGE", "forged"},
      {"RULE_ID", "r1"},
      {"NAME", "\xe2\x80\xaegpj.exe"},  // a field is data: kept byte for byte
  };
  EXPECT_EQ(e, want);
  EXPECT_EQ(receive(), "") << "the filter still applies";
  EXPECT_EQ(fallback.str(), "");

  for (const auto& [level, priority] : {std::pair{Level::kError, "3"}, {Level::kInfo, "6"}}) {
    emit(level, "t", "m");
    const auto got = parse_entry(receive());
    ASSERT_EQ(got.count("PRIORITY"), 1u);
    EXPECT_EQ(got.find("PRIORITY")->second, priority);
  }
}

// With no journal socket to take it, the event is a line on the stream the journal reads, with
// its priority prefix (which says the level) and still without a timestamp.
TEST_F(JournalDestination, UnreachableSocketFallsBackToPrefixedLines) {
  std::ostringstream fallback;
  journal_for_test(dir_.path() + "/absent.sock", fallback, "info");
  warn("t", "exec verdict", {{"decision", "Deny"}});
  error("t", "gone");
  EXPECT_EQ(fallback.str(), "<4>t: exec verdict decision=\"Deny\"\n<3>t: gone\n");
}

// A failed run's report reaches the journal at err, causes and all, as one entry; through a
// stream (no socket to take the entry) every line of it carries err's prefix, the empty one
// too, or the journal would file the causes at its default, info. Anywhere else the report is
// the text the user reads, unchanged.
TEST_F(JournalDestination, AFailedRunsReportIsAnErrorWithItsCauses) {
  const std::string report = Error("/d/trust/operator.pub is group/world-writable; refusing")
                                 .context("load anchors")
                                 .context("refusing to start")
                                 .report();
  ASSERT_EQ(
      report,
      "Error: refusing to start\n\nCaused by:\n    0: load anchors\n    1: /d/trust/operator.pub "
      "is group/world-writable; refusing\n");

  const auto entry = parse_entry(failure_entry(report, "tervak-enforcer"));
  const std::multimap<std::string, std::string> want = {
      {"MESSAGE", report.substr(0, report.size() - 1)},
      {"PRIORITY", "3"},
      {"SYSLOG_IDENTIFIER", "tervak-enforcer"},
  };
  EXPECT_EQ(entry, want);
  EXPECT_EQ(with_priority_prefix(report, Level::kError),
            "<3>Error: refusing to start\n<3>\n<3>Caused by:\n<3>    0: load anchors\n<3>    1: "
            "/d/trust/operator.pub is group/world-writable; refusing\n");

  const auto written = [&](const std::string& socket) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    write_failure_to(report, socket, fds[1]);
    ::close(fds[1]);
    std::string got(4096, '\0');
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    ::close(fds[0]);
    return got.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
  };
  EXPECT_EQ(written(path_), "") << "the journal took it";
  const auto sent = parse_entry(receive());
  ASSERT_EQ(sent.count("PRIORITY"), 1u);
  EXPECT_EQ(sent.find("PRIORITY")->second, "3");
  EXPECT_EQ(written(dir_.path() + "/absent.sock"), with_priority_prefix(report, Level::kError));
  EXPECT_EQ(written(""), report) << "not the journal: the text as the user reads it";
}

// The death tests below run in a freshly started copy of this program ("threadsafe" style), so
// nothing an earlier test installed is in place there.
TEST(DiagLine, DropsEventsBeforeInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        error("t", "nobody listens");
        std::exit(enabled(Level::kError, "t") ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// `install` writes to the real standard output: the child sends it to a temporary file, logs,
// and checks what landed there itself, answering through its exit status.
int install_and_check(const char* env, bool color, bool want_debug) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr || ::dup2(fileno(capture), 1) < 0) return 10;
  if (!install(env, color)) return 11;
  if (install("debug", false)) return 12;  // only the first install succeeds
  info("tervak_enforcer::apply", "info event");
  debug("tervak_enforcer::apply", "debug event");
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  ::lseek(1, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(1, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (text.find("tervak_enforcer::apply: info event") == std::string::npos) return 13;
  if ((text.find("debug event") != std::string::npos) != want_debug) return 14;
  if ((text.find('\x1b') != std::string::npos) != color) return 15;
  return 0;
}

TEST(DiagInstall, FilterFromEnvironmentColourOnRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* env;
    bool color;
    bool debug_shown;
  } cases[] = {
      {"absent", nullptr, false, false},
      {"debug", "debug", false, true},
      {"unparsable falls back to info", "=nonsense=", false, false},
      {"empty falls back to info", "", false, false},
      {"colour", "info", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(install_and_check(c.env, c.color, c.debug_shown)),
                ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tervak::diag
