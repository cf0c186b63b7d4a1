/*
 * Turns a file of queued requests into recorded verdicts and one report. The file is read and
 * checked whole, then walked line by line: each usable line is parsed, judged against one copy of
 * the policy, recorded, and added to a batch. After the last line the recorder is synced, the
 * batch reported and the file renamed, in that order, so a failure earlier on leaves the requests
 * for another run. A malformed line costs only itself; a failure to record ends the run.
 */
#include "agent/request_spool.h"

#include <fmt/format.h>

#include "agent/host_id.h"
#include "agent/judge.h"
#include "agent/request_line.h"
#include "connector/local_connector.h"
#include "connector/regular_file.h"
#include "core/policy_index.h"
#include "core/unicode_space.h"
#include "core/utf8.h"
#include "eventlog/event_log.h"
#include "judge/judge.h"
#include "judge/rule_path.h"
#include "platform/diag.h"
#include "recording/recorder.h"
#include "records/serialize.h"

namespace tervak::agent {

namespace {

constexpr char kSpoolName[] = "requests.jsonl";

// The first byte offset where `text` stops being well-formed UTF-8 (text.size() when it is).
size_t utf8_error_offset(std::string_view text) {
  // Steps over one whole sequence at a time; a length of 0 marks a malformed one. For the bytes 61
  // 62 FF the steps reach offset 2 and return it.
  for (size_t i = 0; i < text.size();) {
    const size_t n = core::utf8_sequence(text, i);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

Result<std::string> read_spool(platform::Fs& fs, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto opened, connector::open_regular(fs, path));
  // The open can succeed and still yield no file, for instance when the spool went away after the
  // caller's stat. That is an error here, while a failed stat ends the run quietly.
  if (!opened) return fail(ErrorKind::kNotFound, "{} not found", path);
  platform::UniqueFd fd = std::move(*opened);
  auto text = connector::read_capped(fs, fd.get(), path, kMaxRequestSpoolBytes);
  fd.reset();
  if (!text) return text;
  // One bad byte refuses the whole file before any line is judged, so no part of it gets recorded.
  if (!core::valid_utf8(*text)) {
    return fail(Error(fmt::format("invalid UTF-8 at byte offset {}", utf8_error_offset(*text)),
                      ErrorKind::kInvalidInput)
                    .context(fmt::format("{} is not valid UTF-8", path)));
  }
  return text;
}

// One trimmed, non-empty line turned into what is judged: the subject and its surface.
struct Request {
  RequestLine line;
  core::Surface surface;
  std::optional<core::Sha256> hash;
};

Result<Request> read_request(std::string_view trimmed) {
  // Checked before the parser sees the line: 65536 bytes pass, 65537 do not.
  if (trimmed.size() > kMaxSpoolLineBytes) {
    return fail(ErrorKind::kInvalidInput, "spool line is over the {}-byte cap", kMaxSpoolLineBytes);
  }
  TERVAK_ASSIGN_OR_RETURN(auto line, parse_request_line(trimmed), "parse spool line");
  // The surface must be parsed before line is moved into the request below.
  TERVAK_ASSIGN_OR_RETURN(auto surface, parse_surface(line.surface));
  Request r{std::move(line), surface, std::nullopt};
  // Without a digest the hash stays empty and the request is still judged; a digest that does not
  // decode rejects the line.
  if (r.line.sha256_hex) {
    TERVAK_ASSIGN_OR_RETURN(auto hash, decode_hash(*r.line.sha256_hex));
    r.hash = hash;
  }
  return r;
}

}  // namespace

std::string request_spool_path(const std::string& inbox) { return inbox + "/" + kSpoolName; }

Result<void> process_request_spool(Ctx& ctx, const Common& common, std::ostream& out,
                                   const SpoolSeam& seam) {
  const std::string path = request_spool_path(common.inbox);
  if (!seam.fs.stat(path)) {
    out << fmt::format("\nno request spool at {} \u2013 nothing to process\n", path);
    return {};
  }
  // Checked only once a spool is known to exist, so having no policy is no error when nothing is
  // queued.
  if (!ctx.active.policy) return fail("request spool present but no active policy");
  const core::PolicyDoc policy = *ctx.active.policy;
  // One time serves every judgement and the batch's sent_at, so all lines of a run are judged as
  // of the same moment.
  const int64_t now = ctx.active.now;

  TERVAK_ASSIGN_OR_RETURN(auto text, read_spool(seam.fs, path));

  TERVAK_ASSIGN_OR_RETURN(auto log, common.open_log(ctx.store, seam.fs, seam.clock));
  records::ReportBatch batch;
  batch.host_id = host_id(common.data);
  batch.agent_version = kReportAgentVersion;
  batch.active_policy_version = policy.version;
  uint64_t blocked = 0;
  state::Store& store = ctx.store;
  recording::Recorder recorder(std::move(log), store.state().log_hwm,
                               [&store](HwmTracker& hwm) { return hwm.sync(store); });
  const core::IndexedPolicy index(policy);

  // The lines below are views into text, which must stay alive and unchanged until the loop ends.
  const std::string_view all = text;
  uint64_t line_no = 0;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view raw = all.substr(start, end - start);
    start = end + 1;
    // Counted before blank and malformed lines are skipped, so the number in a warning matches the
    // line in the file.
    ++line_no;
    if (end < all.size() && raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view trimmed = core::trim_unicode_space(raw);
    if (trimmed.empty()) continue;

    auto request = read_request(trimmed);
    if (!request) {
      diag::warn(kEnforcerLogTarget, "skipping malformed spool line",
                 {{"line", line_no}, {"error", request.error().one_line()}});
      continue;
    }
    const RequestLine& r = request->line;
    // A request states its path and digest: the path is taken as written, the digest's text
    // recorded as given, and nobody vouches for the publisher.
    judge::Found found;
    found.surface = request->surface;
    found.path = judge::stated_path(r.path);
    found.digest = request->hash;
    found.sha256_hex = r.sha256_hex;
    found.publisher = r.publisher;
    judge::Judgement judged =
        judge::judge(index, std::move(found), judge::Effect::kNeverBlock, now);
    records::EnforcementEvent& event = *judged.event;
    // A failure here returns before the report and the rename. Events recorded for earlier lines
    // stay in the log, and the next run judges those lines again.
    TERVAK_TRY(recorder.record(event));
    // At the cap only the learn candidate is dropped; the event is already recorded and still
    // joins the batch. This needs the event intact, so it comes before the move below.
    if (judged.learn && !recorder.observe_candidate(event)) {
      diag::warn(kEnforcerLogTarget, "learn candidate cap reached; not recording",
                 {{"max", recording::kMaxCandidates}, {"path", r.path}});
    }
    if (judged.verdict.blocked) ++blocked;
    batch.events.push_back(std::move(event));
  }

  batch.candidates = recorder.take_candidates();
  // Synced before reporting, so a failure here means that nothing has been reported yet.
  TERVAK_TRY(recorder.sync(store));

  batch.sent_at = now;
  connector::LocalConnector connector(ctx.inbox, seam.fs, seam.clock);
  // Reported even when no line yielded an event. Renaming first would lose the requests if the
  // report then failed; this way round they are repeated instead.
  TERVAK_TRY(connector.report(batch));
  out << fmt::format("\nprocessed {} requests; {} would block/blocked; report spooled\n",
                     batch.events.size(), blocked)
      << std::flush;

  const std::string done = fmt::format("{}.done-{}", path, seam.clock.unix_nanos());
  // The report has already been handed over, so a failed rename is only warned of and the run
  // still succeeds.
  if (auto renamed = seam.fs.rename(path, done); !renamed) {
    const Error e =
        std::move(renamed.error()).cause().context(fmt::format("rename {} to {}", path, done));
    diag::warn(kEnforcerLogTarget,
               "could not mark the request spool processed; the next run repeats it",
               {{"error", e.one_line()}});
  }
  return {};
}

}  // namespace tervak::agent
