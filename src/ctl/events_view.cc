/*
 * Decides which log records an operator's filters let through and turns records into output lines.
 * EventFilter::selects drops a record at the first filter that is set and not met, so a filter
 * with nothing set passes everything; path_selects does its path test. The line builders share no
 * state and each return text ending in a line feed, so their results can be written one after
 * another.
 */
#include "ctl/events_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine.h"
#include "core/text_escape.h"
#include "ctl/words.h"
#include "records/json_writer.h"

namespace tervak::ctl {

bool path_selects(std::string_view pattern, std::string_view path) {
  if (pattern.find('/') != std::string_view::npos) return core::glob_match(pattern, path);
  // A component holds no '/', so '*' and '**' behave alike within it.
  for (size_t start = 0; start < path.size();) {
    // After the last '/', find gives npos, so min ends the component at the path's size and the
    // next start, size + 1, stops the loop. For "/home/u" the leading '/' yields an empty
    // component, skipped by slash > start; then "home" and "u" are tried.
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start && core::glob_match(pattern, path.substr(start, slash - start))) {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

bool EventFilter::selects(const records::EnforcementEvent& e) const {
  if (!selects_time(e.ts)) return false;
  if (decision && e.decision != *decision) return false;
  if (enforced && e.enforced != *enforced) return false;
  if (path_glob && !path_selects(*path_glob, e.subject.path)) return false;
  // A record without a process fails a uid filter, since nothing in it says who ran the file. An
  // empty login_uid compares unequal to any number, so it needs no test of its own.
  if (uid && !(e.process && (e.process->uid == *uid || e.process->login_uid == *uid))) {
    return false;
  }
  return true;
}

std::string event_line(uint64_t seq, const records::EnforcementEvent& e, UserNames* names) {
  std::string out =
      fmt::format("{}  #{}  {}  {} {}", utc_time(e.ts), seq, core::serialized_name(e.decision),
                  core::serialized_name(e.surface), core::quoted(e.subject.path));
  out += e.rule_id ? fmt::format("  by rule {}", core::quoted(*e.rule_id)) : "";
  out += fmt::format(" ({})  mode {}, policy v{}, {}", core::serialized_name(e.reason),
                     core::serialized_name(e.mode), e.policy_version,
                     e.enforced ? "enforced" : "not enforced");
  if (e.subject.sha256_hex) out += fmt::format("  sha256 {}", core::escaped(*e.subject.sha256_hex));
  if (e.subject.publisher) {
    out += fmt::format("  publisher {}", core::quoted(*e.subject.publisher));
  }
  if (e.image) {
    if (e.image->gone) out += "  [file gone]";
    if (e.image->replaced) out += "  [file replaced]";
    if (e.image->unidentified) {
      out += fmt::format("  [unidentified: {}]", core::escaped(*e.image->unidentified));
    }
  }
  if (e.process) {
    const records::ProcessRef& p = *e.process;
    const auto user = [names](uint32_t uid) {
      return names != nullptr ? names->label(uid) : std::to_string(uid);
    };
    out += fmt::format("  user {}", user(p.uid));
    if (p.login_uid && *p.login_uid != p.uid) out += fmt::format("  login {}", user(*p.login_uid));
    out += fmt::format("  pid {}", p.pid);
    if (p.parent_exe) out += fmt::format(" of {}", core::quoted(*p.parent_exe));
  }
  out += '\n';
  return out;
}

std::string checkpoint_line(uint64_t seq, const eventlog::Checkpoint& cp) {
  return fmt::format("{}  #{}  checkpoint: records before #{} were pruned\n",
                     utc_time(cp.pruned_at), seq, cp.seq);
}

std::string unreadable_line(uint64_t seq, std::string_view why) {
  return fmt::format("#{}  (an event this tool cannot read: {})\n", seq, core::escaped(why));
}

std::string json_line(const eventlog::Record& r) {
  // In a format string "{{" prints one brace; the closing brace below is a plain append and stays
  // single.
  std::string out = fmt::format("{{\"seq\":{},\"hash\":", r.seq);
  records::append_json_string(out, r.hash);
  out += ",\"event\":";
  // Copied in without parsing or quoting, so the event must already be a JSON value for the line
  // to be valid JSON.
  out += r.event;
  out += "}\n";
  return out;
}

}  // namespace tervak::ctl
