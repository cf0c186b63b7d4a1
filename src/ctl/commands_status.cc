// status --data: what an agent's data directory says, read the way the agent reads it (the
// store's read-only open, the refresh's own decision, the event log's file names) but without
// its writer lock and without writing anything, so it answers while `enforce` runs.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "core/crypto.h"
#include "core/text_escape.h"
#include "ctl/agent_dir.h"
#include "ctl/commands.h"
#include "ctl/event_scan.h"
#include "ctl/inbox_view.h"
#include "ctl/status_json.h"
#include "ctl/verified_log.h"
#include "ctl/words.h"
#include "eventlog/log_format.h"
#include "eventlog/segments.h"
#include "eventlog/verify.h"
#include "judge/fail_open.h"
#include "platform/bpf_lsm.h"
#include "platform/userns.h"
#include "state/anchors.h"
#include "state/history.h"
#include "state/hwm_tracker.h"
#include "state/refresh.h"
#include "state/status_text.h"
#include "state/store.h"
#include "state/store_io.h"

namespace tervak::ctl {

namespace {

using core::DocKind;

std::string floor_words(uint64_t v) { return v == 0 ? "none" : fmt::format("v{}", v); }

// One line per `signers` entry: the kind, its floor, the signer's key id and, when the trust
// directory holds the key, its scope. Entries that name no signer are shown as such: they bind
// nothing.
std::string signer_lines(const state::PersistState& state, const core::TrustAnchors& anchors) {
  std::string out;
  for (const auto& [key, version] : state.signers) {
    std::optional<std::array<uint8_t, 32>> signer;
    DocKind kind = DocKind::kPolicy;
    for (DocKind k : {DocKind::kPolicy, DocKind::kPackage}) {
      if ((signer = state::signer_of(key, k))) {
        kind = k;
        break;
      }
    }
    if (!signer) {
      out += fmt::format("signer         : {} = {} (not a signer entry; binds nothing)\n",
                         core::quoted(key), version);
      continue;
    }
    const auto anchor = std::ranges::find(anchors, *signer, &core::Anchor::public_key);
    const std::string scope = anchor == anchors.end()
                                  ? "not in the trust directory; binds nothing now"
                                  : fmt::format("scope {}", scope_words(anchor->caps));
    out += fmt::format("signer         : {} v{} by key {} ({})\n", state::kind_name(kind), version,
                       core::hex_id(core::key_id_of(*signer)), scope);
  }
  for (const auto& [kind, version] : state.unattributed) {
    out += fmt::format(
        "unattributed   : {} v{} (from an older state file; bound to the signer of the cached "
        "document when the agent next starts)\n",
        kind, version);
  }
  return out;
}

Result<uint64_t> file_size(platform::Fs& fs, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.lstat(path));
  return static_cast<uint64_t>(st.st_size);
}

// The log's files as the agent names them: archives in chain order, then the active segment.
Result<std::vector<LogFile>> log_files(platform::Fs& fs, const std::string& log_path) {
  TERVAK_ASSIGN_OR_RETURN(const auto archives, eventlog::archives(log_path, fs));
  std::vector<LogFile> files;
  for (const eventlog::Archive& a : archives) {
    TERVAK_ASSIGN_OR_RETURN(const uint64_t size, file_size(fs, a.path));
    files.push_back({a.path.substr(a.path.find_last_of('/') + 1), size, a.number});
  }
  if (auto st = fs.lstat(log_path); st && S_ISREG(st->st_mode)) {
    files.push_back(
        {std::string(eventlog::kActiveFileName), static_cast<uint64_t>(st->st_size), std::nullopt});
  }
  return files;
}

// The files, then the base checkpoint that stands in for pruned archives.
std::string log_lines(const std::vector<LogFile>& files,
                      const std::optional<eventlog::Checkpoint>& base) {
  std::string out;
  if (files.empty()) {
    out = "event log      : no segments\n";
  } else {
    out = fmt::format("event log      : {} segment(s)\n", files.size());
    for (const LogFile& f : files) {
      out += f.before_seq
                 ? fmt::format("  segment      : {} ({} bytes, records before seq {})\n", f.name,
                               f.bytes, *f.before_seq)
                 : fmt::format("  segment      : {} ({} bytes, active)\n", f.name, f.bytes);
    }
  }
  if (!base) {
    out += "log base       : none (the chain starts at seq 0)\n";
    return out;
  }
  out += fmt::format(
      "log base       : checkpoint at seq {} (head {}), pruned at {}; `tervak-ctl events` "
      "verifies it\n",
      base->seq, base->head, utc_time(base->pruned_at));
  return out;
}

// The log walked and verified as `events` reads it, for its length and its fail-opens. A break
// is a fact of the posture, not a failure of the view: it is reported beside the counts.
LogTally tally_log(platform::Fs& fs, const std::string& data) {
  LogTally tally;
  records::EnforcementEvent event;
  auto read = read_verified_log(fs, data, {.high_water = HighWater::kUnchecked},
                                [&](const eventlog::Record& r) {
                                  ++tally.retained;
                                  if (!scan_event(r.event, event)) return;
                                  if (auto i = judge::fail_open_index(event)) {
                                    ++tally.fail_opens[*i];
                                  }
                                });
  if (read) {
    tally.next_seq = read->report.next_seq;
  } else {
    tally.error = read.error().one_line();
  }
  return tally;
}

}  // namespace

Result<void> cmd_status(const Status& cmd, Env& env) {
  TERVAK_TRY(open_agent_dir(env.fs, cmd.data, "data directory"));
  if (!env.load_anchors) return fail("no trust-directory loader in this build");
  const std::string trust_dir = state::trust_dir_of(cmd.data, cmd.trust_dir);
  TERVAK_ASSIGN_OR_RETURN(auto anchors, env.load_anchors(trust_dir));

  // The agent's own read-only open: no lock, nothing created, the fail-closed and corruption
  // rules applied as at start-up.
  TERVAK_ASSIGN_OR_RETURN(
      auto store, state::Store::open_inner(cmd.data, /*writable=*/false, std::nullopt, env.fs));
  const int64_t now = env.clock.unix_now();
  const state::Active active = state::refresh_view(cmd.inbox, anchors, store, now);
  const state::PersistState& state = store.state();

  const std::string log_path = eventlog::active_path(cmd.data);
  TERVAK_ASSIGN_OR_RETURN(auto files, log_files(env.fs, log_path));
  TERVAK_ASSIGN_OR_RETURN(auto base, eventlog::load_base(log_path, env.fs));

  // Who holds the data directory, asked of the kernel's lock table without taking the lock, and
  // what the holder's runtime file says of it.
  TERVAK_ASSIGN_OR_RETURN(const std::optional<pid_t> holder, store.writer_pid());
  std::optional<state::AgentRuntime> runtime;
  if (auto bytes = store.read_file(state::kAgentFileName); bytes) {
    runtime = state::parse_agent_runtime(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  // Execs from a file system that exists only inside a user namespace reach no mark.
  const std::optional<bool> userns = platform::unprivileged_userns_enabled();
  std::optional<Result<std::vector<std::string>>> names;
  if (cmd.inbox) names = env.fs.list_dir(*cmd.inbox);

  if (cmd.json) {
    StatusFacts facts{.active = &active,
                      .state = &state,
                      .anchors = &anchors,
                      .policy_floor = store.floor(DocKind::kPolicy),
                      .package_floor = store.floor(DocKind::kPackage),
                      .holder = holder,
                      .runtime = runtime,
                      .data = cmd.data,
                      .inbox = cmd.inbox,
                      .log_files = std::move(files),
                      .base = std::move(base),
                      .tally = tally_log(env.fs, cmd.data),
                      .userns = userns};
    if (names && *names) facts.inbox_entries = inbox_entries(std::move(**names), active);
    if (names && !*names) facts.inbox_error = names->error().one_line();
    env.out << status_json(facts);
    return {};
  }

  std::string out = state::format_status(active, store.floor(DocKind::kPolicy), false);
  out += state::agent_line(holder, runtime, active.policy ? &*active.policy : nullptr);
  out += fmt::format("view           : {} read-only at {}, no lock taken{}\n",
                     core::escaped(cmd.data), utc_time(active.now),
                     cmd.inbox ? fmt::format("; inbox {} weighed", core::escaped(*cmd.inbox))
                               : std::string("; cached documents only"));
  if (cmd.inbox) {
    // Every name in the inbox, with what the refresh above made of it.
    out += *names ? inbox_lines(std::move(**names), active)
                  : fmt::format("inbox          : not listed ({})\n",
                                core::escaped(names->error().one_line()));
  }
  out += fmt::format("floors         : policy {}, package {}\n",
                     floor_words(store.floor(DocKind::kPolicy)),
                     floor_words(store.floor(DocKind::kPackage)));
  out += signer_lines(state, anchors);
  out += fmt::format("time floor     : {}\n",
                     state.time_floor == 0 ? std::string("none") : utc_time(state.time_floor));
  // The count the agent last made durable, not the log's length: a running agent persists it
  // every kHwmPersistInterval records (and when it stops), so the log may hold more.
  out += fmt::format(
      "high-water     : {} record(s) (persisted every {}; the log holds at least "
      "this many)\n",
      state.log_hwm, state::kHwmPersistInterval);
  out += log_lines(files, base);
  if (!active.package) out += "update         : none pending\n";
  // The policies adopted before, which `rollback --to` drafts from; never what is in force.
  if (auto kept = state::policy_history_versions(store); !kept) {
    out += fmt::format("history        : not listed ({})\n", kept.error().one_line());
  } else if (kept->empty()) {
    out += "history        : no adopted policy recorded\n";
  } else {
    out += fmt::format("history        : policy {} (for rollback --to)\n", version_list(*kept));
  }
  out += fmt::format(
      "user ns        : {}\n",
      !userns   ? "unknown (neither setting is readable)"
      : *userns ? "unprivileged user namespaces enabled: execs from a file system mounted inside "
                  "one are not seen (kernel.unprivileged_userns_clone=0 closes this)"
                : "unprivileged user namespaces closed");
  // Libraries and other mapped native code: judged only where the kernel runs the agent's hook.
  // Only the agent loads it; this reads the kernel's list of active modules.
  out += fmt::format("native code    : {}\n", platform::native_code_words({
                                                  .lsm_list = platform::read_lsm_list(env.fs),
                                                  .built = true,
                                              }));
  env.out << out;
  return {};
}

}  // namespace tervak::ctl
