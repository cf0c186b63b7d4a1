/*
 * Keeps one sample of the agent's state, refreshes it from the enforcement view, renders it as
 * text and swaps that text into place as a file. tick and stopped both sample first, then write,
 * then pass the outcome to report, which turns it into log lines and lets the agent go on. The
 * sample outlives each tick, so a tick that gets no view writes the previous values again.
 */
#include "agent/metrics_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "agent/judge.h"
#include "eventlog/event_log.h"
#include "platform/diag.h"

namespace tervak::agent {

namespace {

// Used twice in write: open passes it but the umask may clear bits, then fchmod sets it exactly.
constexpr mode_t kMetricsFileMode = 0644;

// A label value as the text format quotes it: backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash goes in front and the character itself follows below, so a"b becomes a\"b. A
    // line feed is replaced instead, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The text goes out unescaped, so a help string must hold no line feed or backslash. Call it once
// per metric name, before that name's samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string metrics_text(const MetricsSample& s) {
  std::string out;
  family(out, "tervak_agent_up", "gauge", "Whether the agent runs (1) or stopped cleanly (0).");
  out += fmt::format("tervak_agent_up {}\n", s.up ? 1 : 0);
  family(out, "tervak_agent_start_time_seconds", "gauge", "When the agent started, Unix seconds.");
  out += fmt::format("tervak_agent_start_time_seconds {}\n", s.started_at);
  family(out, "tervak_agent_observe", "gauge", "Whether the agent only observes (--observe).");
  out += fmt::format("tervak_agent_observe {}\n", s.observe ? 1 : 0);

  family(out, "tervak_verdicts_total", "counter",
         "Verdicts recorded since the agent started, by decision and whether acted on.");
  // All four combinations are written even at zero, so each series exists from the first scrape. A
  // denial that was acted on is read from verdicts[1][1], an allow that was not from
  // verdicts[0][0].
  for (const core::Decision d : {core::Decision::kAllow, core::Decision::kDeny}) {
    for (const bool enforced : {false, true}) {
      out += fmt::format("tervak_verdicts_total{{decision=\"{}\",enforced=\"{}\"}} {}\n",
                         core::serialized_name(d), enforced,
                         s.tally.verdicts[d == core::Decision::kDeny ? 1 : 0][enforced ? 1 : 0]);
    }
  }
  family(out, "tervak_fail_opens_total", "counter",
         "Execs answered without a judgement since the agent started, by token.");
  // The tally is read by position in kFailOpenTokens, so both must keep the same order.
  for (size_t i = 0; i < judge::kFailOpenTokens.size(); ++i) {
    out += fmt::format("tervak_fail_opens_total{{token=\"{}\"}} {}\n", judge::kFailOpenTokens[i],
                       s.tally.fail_opens[i]);
  }

  // Until a sample has seen a policy these families are left out whole, rather than shown with an
  // empty id or a zero time.
  if (s.policy_id) {
    family(out, "tervak_policy_info", "gauge", "The policy in force, by id and mode.");
    out += fmt::format("tervak_policy_info{{policy_id=\"{}\",mode=\"{}\"}} 1\n",
                       label(*s.policy_id), core::serialized_name(s.mode));
    family(out, "tervak_policy_version", "gauge", "The version of the policy in force.");
    out += fmt::format("tervak_policy_version{{policy_id=\"{}\"}} {}\n", label(*s.policy_id),
                       s.policy_version);
    family(out, "tervak_policy_adopted_time_seconds", "gauge",
           "When the agent put that version in force, Unix seconds.");
    out += fmt::format("tervak_policy_adopted_time_seconds {}\n", s.policy_adopted_at);
  }
  family(out, "tervak_log_records", "gauge", "Records in the event log's chain, all durable.");
  out += fmt::format("tervak_log_records {}\n", s.log_records);
  family(out, "tervak_native_hook_active", "gauge", "Whether a native-code hook is active.");
  out += fmt::format("tervak_native_hook_active {}\n", s.native_hook_active ? 1 : 0);
  return out;
}

// temp_ is built from path_, not from the moved-from parameter; that works because path_ is
// declared before temp_ in the class.
MetricsFile::MetricsFile(platform::Fs& fs, platform::Clock& clock, std::string path, bool observe,
                         int64_t started_at)
    : fs_(fs), clock_(clock), path_(std::move(path)), temp_(path_ + ".tmp") {
  last_.started_at = started_at;
  last_.observe = observe;
}

void MetricsFile::tick(const enforce::Enforcement& enforcement) {
  sample(enforcement);
  report(write(last_));
}

void MetricsFile::stopped(const enforce::Enforcement& enforcement) {
  sample(enforcement);
  last_.up = false;
  report(write(last_));
}

void MetricsFile::sample(const enforce::Enforcement& enforcement) {
  if (const auto view = enforcement.view()) {
    // The comparison has to come before last_ is overwritten below. Going from version 3 to 4, or
    // to another policy id, stamps a new time; a change of mode alone under the same id and
    // version does not.
    const core::PolicyDoc& doc = view->policy->doc();
    // Adopted now when the version in force is not the one the last tick saw (this agent's
    // first tick, or the reload that brought it).
    if (!last_.policy_id || *last_.policy_id != doc.policy_id ||
        last_.policy_version != doc.version) {
      last_.policy_adopted_at = eventlog::unix_now(clock_);
    }
    last_.policy_id = doc.policy_id;
    last_.mode = doc.mode;
    last_.policy_version = doc.version;
    last_.tally = view->recorder->tally();
    last_.log_records = view->recorder->durable_count();
  }
}

Result<void> MetricsFile::write(const MetricsSample& sample) {
  const std::string text = metrics_text(sample);
  // The temporary name does not end in .prom, so the collector never reads it.
  TERVAK_ASSIGN_OR_RETURN(
      const int fd,
      fs_.open(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kMetricsFileMode));
  platform::UniqueFd file(fs_, fd);
  const auto written = [&]() -> Result<void> {
    // The unit's umask would take the others' read bit away.
    TERVAK_TRY(fs_.fchmod(file.get(), kMetricsFileMode));
    std::span<const std::byte> rest = std::as_bytes(std::span(text));
    // A write may take only part of the text, so the rest is offered again. Zero bytes counts as a
    // failure, or the loop would never end.
    while (!rest.empty()) {
      TERVAK_ASSIGN_OR_RETURN(const size_t n, fs_.write(file.get(), rest));
      if (n == 0) return fail("write {}: no progress", temp_);
      rest = rest.subspan(n);
    }
    return {};
  }();
  // Whichever step failed, the half-written temporary file is removed and the file at path_ keeps
  // its previous content.
  if (!written) {
    (void)fs_.unlink(temp_);
    return fail(std::move(written.error()).context(fmt::format("write {}", temp_)));
  }
  // The descriptor is closed before the rename publishes the file under its final name.
  file.reset();
  if (auto renamed = fs_.rename(temp_, path_); !renamed) {
    (void)fs_.unlink(temp_);
    return renamed;
  }
  return {};
}

void MetricsFile::report(const Result<void>& written) {
  if (!written) {
    const std::string why = written.error().one_line();
    // Compared by text: failures A, A, B, A on four ticks give three warnings, since only a repeat
    // of the last one is silent.
    if (failing_ != why) {
      diag::warn(kEnforcerLogTarget, "cannot write the metrics file",
                 {{"path", path_}, {"error", why}});
      failing_ = why;
    }
    return;
  }
  if (failing_) {
    diag::info(kEnforcerLogTarget, "the metrics file is written again", {{"path", path_}});
    failing_.reset();
  }
}

}  // namespace tervak::agent
