#include "enforce/decider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "enforce/examine.h"
#include "enforce/ignore_choice.h"
#include "enforce/outcome.h"
#include "platform/clock.h"
#include "platform/diag.h"

namespace tervak::enforce {

namespace {

using recording::Recorder;
using records::EnforcementEvent;

// The token recorded for an exec let through before it was judged.
const char* unjudged_token(exec::Unjudged why) {
  switch (why) {
    case exec::Unjudged::kStopping:
      return kTokenStopping;
    case exec::Unjudged::kDescriptorCap:
      return kTokenDescriptorCap;
    case exec::Unjudged::kNoMemory:
      return kTokenNoMemory;
    case exec::Unjudged::kUnopenable:
      return kTokenUnopenable;
    case exec::Unjudged::kNo:
    case exec::Unjudged::kQueueTimeout:
      break;
  }
  return kTokenQueueTimeout;
}

// Writes the answer's record and waits until it is durable. A record that cannot be written is
// reported; the answer stands.
// Returns the record's sequence number, when it was written.
std::optional<uint64_t> record(Recorder& recorder, const EnforcementEvent& event,
                               Recorder::Intent intent = {}) {
  uint64_t seq = 0;
  auto count = recorder.record(event, std::move(intent), &seq);
  if (!count) {
    diag::warn(kDecideLogTarget, "event log append failed; verdict not recorded",
               {{"error", count.error().one_line()}});
    return std::nullopt;
  }
  return seq;
}

// The process of an exec held for its answer, as the record carries it.
std::optional<records::ProcessRef> process_of(platform::ProcessReader& reader, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<platform::ProcessInfo> info = reader.read(pid);
  if (!info) return std::nullopt;
  records::ProcessRef p;
  p.pid = pid;
  p.uid = info->uid;
  p.login_uid = info->login_uid;
  p.ppid = info->ppid;
  p.parent_exe = std::move(info->parent_exe);
  return p;
}

// The name of an errno value as the kernel's headers spell it ("EACCES"); empty for none.
std::string errno_name(int error) {
  if (error == 0) return {};
  if (const char* name = strerrorname_np(error)) return name;
  return fmt::format("errno {}", error);
}

diag::Level verdict_level(core::Decision decision) {
  return decision == core::Decision::kDeny ? diag::Level::kWarn : diag::Level::kDebug;
}

// The verdict's line, unless `fold` counts it into a window already logged. A level the
// filter drops is not folded either: nothing would be written.
void log_verdict(recording::VerdictFold& fold, const EnforcementEvent& event, pid_t pid,
                 std::optional<uint64_t> seq, uint64_t now_ns) {
  const diag::Level level = verdict_level(event.decision);
  if (!diag::enabled(level, kDecideLogTarget)) return;
  recording::VerdictFold::Offer offer =
      fold.offer({event.subject.path, event.decision, event.enforced}, now_ns);
  log_verdict_repeats(offer.closed);
  if (!offer.log_now) return;
  // Enough to go from the journal's line to who ran it and to `explain --event`; "-" where the
  // record has none.
  const diag::Field uid =
      event.process ? diag::Field("uid", event.process->uid) : diag::Field("uid", "-");
  const diag::Field rule("rule", event.rule_id ? std::string_view(*event.rule_id) : "-");
  const diag::Field sha256(
      "sha256", event.subject.sha256_hex ? std::string_view(*event.subject.sha256_hex) : "-");
  const diag::Field record_seq = seq ? diag::Field("seq", *seq) : diag::Field("seq", "-");
  diag::emit(level, kDecideLogTarget, "exec verdict",
             {{"pid", pid},
              {"path", event.subject.path},
              {"decision", core::display_name(event.decision)},
              {"blocked", event.enforced},
              uid,
              rule,
              sha256,
              record_seq});
}

// The warning that goes with a recorded answer that was not a plain judgement.
void warn_unjudged(const ExamOutcome& outcome, const EnforcementEvent& event) {
  if (const auto* u = std::get_if<Unidentified>(&outcome)) {
    diag::warn(kDecideLogTarget, "exec'd file not identified; default-deny",
               {{"path", event.subject.path}, {"reason", u->token}});
  } else if (std::holds_alternative<UserServed>(outcome)) {
    diag::warn(kDecideLogTarget,
               "exec'd file served by a user's file system; judged by its path alone",
               {{"path", event.subject.path}, {"reason", kTokenUserServed}});
  } else if (std::holds_alternative<Unjudged>(outcome)) {
    diag::warn(
        kDecideLogTarget, "exec allowed unjudged: no worker free before its deadline",
        {{"path", event.subject.path}, {"reason", event.image ? *event.image->unidentified : ""}});
  } else if (std::holds_alternative<Unjudgeable>(outcome)) {
    diag::warn(kDecideLogTarget, "exec allowed unjudged: its file could not be examined",
               {{"path", event.subject.path}});
  }
}

// Keeps the kernel's ignore marks in line with a judged exec. The kernel asked about this file,
// so whatever mark it had is gone; it gets one again when nothing about a later start of it could
// be answered otherwise (ignore_choice.h), as judged under the view's generation: a mark of a
// judgement the next policy would not make is never installed after that policy's flush.
void follow_ignore_marks(const exec::ExecRequest& request, const Examined& examined,
                         const ExecAnswer& answer, const RulePath& path,
                         const Enforcement::View& view, platform::Fs& fs) {
  exec::IgnoreMarks* marks = request.ignore_marks;
  if (marks == nullptr) return;
  if (answer.allow && !answer.event && request.file->fd >= 0 && marks->enabled()) {
    if (auto now = fs.fstat(request.file->fd); now) {
      IgnoreFacts facts;
      facts.outcome = &examined.outcome;
      facts.answer = &answer;
      facts.is_script = request.is_script;
      facts.path = &path;
      facts.path_is_file = examined.path_is_file;
      facts.at_exec = &request.file->status;
      facts.now = &*now;
      if (may_ignore(facts, view.policy->doc())) {
        if (auto made = marks->ignore(request.file->fd, view.generation); !made) {
          diag::debug(kDecideLogTarget, "cannot tell the kernel to stop asking about a file",
                      {{"path", path.text}, {"error", made.error().one_line()}});
        }
        return;
      }
    }
  }
  if (auto let_go = marks->asked(request.file->status.dev, request.file->status.ino); !let_go) {
    diag::warn(kDecideLogTarget, "cannot tell the kernel hook a file is asked about again",
               {{"path", path.text}, {"error", let_go.error().one_line()}});
  }
}

}  // namespace

void log_verdict_repeats(const std::vector<recording::VerdictFold::Repeat>& repeats) {
  for (const recording::VerdictFold::Repeat& r : repeats) {
    diag::emit(verdict_level(r.key.decision), kDecideLogTarget, "exec verdict repeated",
               {{"path", r.key.path},
                {"decision", core::display_name(r.key.decision)},
                {"blocked", r.key.blocked},
                {"count", r.count}});
  }
}

exec::AuthResult Decider::decide(exec::ExecRequest& request) {
  constexpr exec::AuthResult kAllow = exec::AuthResult::kAllow;
  const std::optional<Enforcement::View> view = state_.view();
  if (!view) return kAllow;
  const EnforceOptions& options = state_.options();
  // The agent's own execs are never judged (nor, normally, even delivered).
  if (request.pid != 0 && request.pid == options.own_pid) return kAllow;

  const int64_t ts = eventlog::unix_now(*options.clock);
  const core::PolicyDoc& policy = view->policy->doc();
  if (request.unjudged == exec::Unjudged::kNoMemory) {
    record(*view->recorder, unseen_event(ts, policy, request.dropped, kTokenNoMemory));
    return kAllow;
  }
  if (request.dropped != 0) {
    diag::warn(kDecideLogTarget, "fanotify dropped exec events (allowed unjudged by the kernel)",
               {{"dropped", request.dropped}});
    record(*view->recorder, unseen_event(ts, policy, request.dropped, kTokenQueueOverflow));
  }
  if (request.file == nullptr) return kAllow;

  // This decision will record a verdict: a flush started meanwhile may wait for it.
  Recorder::Intent intent = view->recorder->intend();
  ExecFacts facts;
  facts.path = rule_path(request.file->path);
  if (request.unjudged == exec::Unjudged::kUnopenable) {
    // The kernel's deny is the answer; the record says so, whatever this run would have decided.
    const EnforcementEvent event =
        unopenable_event(ts, policy, facts.path.text, errno_name(request.open_error));
    diag::warn(kDecideLogTarget, "no descriptor for an exec's file: the kernel denied that exec",
               {{"error", request.open_error != 0 ? std::string(std::strerror(request.open_error))
                                                  : std::string("unknown")},
                {"path", event.subject.path},
                {"pid", request.pid}});
    if (!state_.count_decided(request.is_script)) return exec::AuthResult::kDeny;
    const std::optional<uint64_t> seq = record(*view->recorder, event, std::move(intent));
    log_verdict(*view->verdict_lines, event, request.pid, seq, options.clock->monotonic_ns());
    return exec::AuthResult::kDeny;
  }
  // The deadline is on the system's monotonic clock, whatever clock the run reads.
  const uint64_t budget_ns = request.budget_ns(platform::monotonic_now_ns());
  std::optional<ident::FileDescription> description;
  const Examined examined =
      request.unjudged != exec::Unjudged::kNo
          ? Examined{Unjudged{unjudged_token(request.unjudged)}}
          : examine(request, facts.path, std::min(budget_ns / 2, kMaxHashBudgetNs), state_, *view,
                    &description);
  const ExamOutcome& outcome = examined.outcome;
  if (description) {
    request.described = true;
    request.interpreter = std::move(description->interpreter);
  }
  if (!examined.path_is_file && facts.path.usable) {
    // Judged by its contents alone; the record keeps the path as the kernel gave it.
    facts.path.usable = false;
    diag::debug(kDecideLogTarget,
                "exec'd file is not what its path names here; path rules do not apply",
                {{"path", facts.path.text}, {"pid", request.pid}});
  }
  // A Linux exec carries no signer: its publisher is the empty text of an unsigned process, and
  // never verified.
  facts.publisher = std::string();
  facts.publisher_verified = false;
  ExecAnswer answer = judge_exec(outcome, *view->policy, options.observe, facts, ts);
  // Who ran it, read while the exec still waits (so the pid is still this process's).
  if (answer.event && request.unjudged == exec::Unjudged::kNo && options.processes != nullptr) {
    answer.event->process = process_of(*options.processes, request.pid);
  }
  // Nothing to record (an exempt program): a flush need not wait for this decision.
  if (!answer.event) intent.release();

  if (answer.event) {
    EnforcementEvent& event = *answer.event;
    warn_unjudged(outcome, event);
    // Claim the answer before recording it: from here on the deadline's answer is this one.
    // When the deadline already let the exec go, the record says so instead.
    if (answer.judged && request.claim != nullptr &&
        !request.claim->claim(answer.allow ? kAllow : exec::AuthResult::kDeny)) {
      diag::warn(kDecideLogTarget, "exec allowed at its deadline before its verdict was recorded",
                 {{"path", event.subject.path}});
      event = deadline_event(event);
      answer.allow = true;
    }
  }

  // A run that has ended records nothing more: its log may already belong to the next writer.
  if (!state_.count_decided(request.is_script)) return kAllow;

  if (answer.event) {
    const EnforcementEvent& event = *answer.event;
    const std::optional<uint64_t> seq = record(*view->recorder, event, std::move(intent));
    if (answer.learn) {
      // A candidate names the file, not the process: no publisher.
      EnforcementEvent seen = event;
      seen.subject.publisher.reset();
      if (!view->recorder->observe_candidate(seen)) {
        diag::warn(kDecideLogTarget, "learn candidate cap reached; not recording",
                   {{"max", recording::kMaxCandidates}, {"path", event.subject.path}});
      }
    }
    log_verdict(*view->verdict_lines, event, request.pid, seq, options.clock->monotonic_ns());
  }
  follow_ignore_marks(request, examined, answer, facts.path, *view, *options.fs);
  return answer.allow ? kAllow : exec::AuthResult::kDeny;
}

}  // namespace tervak::enforce
