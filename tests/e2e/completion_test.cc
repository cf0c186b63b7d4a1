// The bash completion made at build time offers, for every subcommand of both programs, every
// option spelling its --help lists (short, long and aliases), and after an option whose help
// lists its possible values, those values, as bash itself runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/process_support.h"

namespace tervak::testing {
namespace {

std::vector<std::string> help_rows(const std::string& help, const std::string& heading) {
  std::vector<std::string> rows;
  std::istringstream in(help);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == heading) {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      rows.push_back(line);
    }
  }
  return rows;
}

// Every option spelling of one Options row: the words of its first column that begin with '-',
// and the names in "[aliases: ...]".
std::set<std::string> spellings_in(const std::vector<std::string>& rows) {
  std::set<std::string> out;
  for (const std::string& row : rows) {
    const size_t text = row.find("  ", row.find_first_not_of(' '));
    std::istringstream first(row.substr(0, text));
    for (std::string w; first >> w;) {
      if (w.back() == ',') w.pop_back();
      if (w.starts_with('-')) out.insert(w);
    }
    if (const size_t a = row.find("[aliases: "); a != std::string::npos) {
      std::istringstream aliases(row.substr(a + 10, row.find(']', a) - a - 10));
      for (std::string w; aliases >> w;) {
        if (w.back() == ',') w.pop_back();
        out.insert(w);
      }
    }
  }
  return out;
}

// The possible values each option of `rows` lists ("[possible values: allow, deny]"), by its
// long spelling.
std::map<std::string, std::set<std::string>> possible_values_in(
    const std::vector<std::string>& rows) {
  std::map<std::string, std::set<std::string>> out;
  for (const std::string& row : rows) {
    const size_t at = row.find("[possible values: ");
    if (at == std::string::npos) continue;
    std::istringstream first(row.substr(0, row.find("  ", row.find_first_not_of(' '))));
    std::string spelling;
    for (std::string w; first >> w;) {
      if (w.starts_with("--")) spelling = w;
    }
    std::istringstream values(row.substr(at + 18, row.find(']', at) - at - 18));
    for (std::string w; values >> w;) {
      if (w.back() == ',') w.pop_back();
      out[spelling].insert(w);
    }
  }
  return out;
}

// What the completion offers for `words` with the cursor on a new, empty word.
std::set<std::string> offered(const std::string& program, const std::vector<std::string>& words) {
  const std::string fn = "_" + [&] {
    std::string n = program;
    for (char& c : n) c = c == '-' ? '_' : c;
    return n;
  }();
  std::string script =
      ". " TERVAK_BINARY_DIR "/completion/" + program + " && COMP_WORDS=(" + program;
  for (const std::string& w : words) script += " " + w;
  script += " '') && COMP_CWORD=" + std::to_string(words.size() + 1) + " && " + fn +
            " && printf '%s\\n' \"${COMPREPLY[@]}\"";
  const ProcessResult r = run_process("/bin/bash", {"bash", "--norc", "-c", script});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(Completion, OffersEverySubcommandAndEveryOption) {
  for (const std::string program : {"tervak-enforcer", "tervak-ctl"}) {
    SCOPED_TRACE(program);
    const std::string binary = TERVAK_BINARY_DIR "/src/" +
                               std::string(program == "tervak-ctl" ? "ctl/" : "agent/") + program;
    const ProcessResult top = run_process(binary, {program, "--help"});
    ASSERT_EQ(top.exit_status, 0);
    std::set<std::string> subs;
    for (const std::string& row : help_rows(top.out, "Commands:")) {
      std::istringstream in(row);
      std::string name;
      in >> name;
      subs.insert(name);
    }
    ASSERT_GE(subs.size(), 7u);
    if (program == "tervak-ctl") {
      EXPECT_EQ(offered(program, {"events", "--decision"}),
                (std::set<std::string>{"allow", "deny"}));
    }
    EXPECT_EQ(offered(program, {}), subs);
    for (const std::string& sub : subs) {
      if (sub == "help") continue;
      SCOPED_TRACE(sub);
      const ProcessResult help = run_process(binary, {program, sub, "--help"});
      ASSERT_EQ(help.exit_status, 0);
      const std::vector<std::string> rows = help_rows(help.out, "Options:");
      const std::set<std::string> want = spellings_in(rows);
      EXPECT_THAT(want, ::testing::Contains("--help"));
      EXPECT_EQ(offered(program, {sub}), want);
      for (const auto& [option, values] : possible_values_in(rows)) {
        EXPECT_EQ(offered(program, {sub, option}), values) << option;
      }
    }
  }
}

}  // namespace
}  // namespace tervak::testing
