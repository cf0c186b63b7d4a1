// status --data: what an agent's data directory says, read the way the agent reads it (the
// store's read-only open, the refresh's own decision, the event log's file names) but without
// its writer lock and without writing anything, so it answers while `enforce` runs.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "core/crypto.h"
#include "ctl/agent_dir.h"
#include "ctl/commands.h"
#include "ctl/inbox_view.h"
#include "ctl/words.h"
#include "eventlog/log_format.h"
#include "eventlog/segments.h"
#include "eventlog/verify.h"
#include "platform/bpf_lsm.h"
#include "platform/userns.h"
#include "state/anchors.h"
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

// The log's files as the agent names them: archives in chain order, then the active segment,
// then the base checkpoint that stands in for pruned archives.
Result<std::string> log_lines(platform::Fs& fs, const std::string& data) {
  const std::string log_path = eventlog::active_path(data);
  TERVAK_ASSIGN_OR_RETURN(const auto archives, eventlog::archives(log_path, fs));
  std::vector<std::string> parts;
  for (const eventlog::Archive& a : archives) {
    TERVAK_ASSIGN_OR_RETURN(const uint64_t size, file_size(fs, a.path));
    parts.push_back(fmt::format("{} ({} bytes, records before seq {})",
                                a.path.substr(a.path.find_last_of('/') + 1), size, a.number));
  }
  if (auto st = fs.lstat(log_path); st && S_ISREG(st->st_mode)) {
    parts.push_back(fmt::format("{} ({} bytes, active)", eventlog::kActiveFileName, st->st_size));
  }
  std::string out;
  if (parts.empty()) {
    out = "event log      : no segments\n";
  } else {
    out = fmt::format("event log      : {} segment(s)\n", parts.size());
    for (const std::string& p : parts) out += fmt::format("  segment      : {}\n", p);
  }

  TERVAK_ASSIGN_OR_RETURN(const auto base, eventlog::load_base(log_path, fs));
  if (!base) {
    out += "log base       : none (the chain starts at seq 0)\n";
    return out;
  }
  const eventlog::Checkpoint* cp = &*base;
  out += fmt::format(
      "log base       : checkpoint at seq {} (head {}), pruned at {}; `tervak-ctl events` "
      "verifies it\n",
      cp->seq, cp->head, utc_time(cp->pruned_at));
  return out;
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

  TERVAK_ASSIGN_OR_RETURN(auto log, log_lines(env.fs, cmd.data));

  // Who holds the data directory, asked of the kernel's lock table without taking the lock, and
  // what the holder's runtime file says of it.
  TERVAK_ASSIGN_OR_RETURN(const std::optional<pid_t> holder, store.writer_pid());
  std::optional<state::AgentRuntime> runtime;
  if (auto bytes = store.read_file(state::kAgentFileName); bytes) {
    runtime = state::parse_agent_runtime(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  std::string out = state::format_status(active, store.floor(DocKind::kPolicy), false);
  out += state::agent_line(holder, runtime, active.policy ? &*active.policy : nullptr);
  out += fmt::format("view           : {} read-only at {}, no lock taken{}\n", cmd.data,
                     utc_time(active.now),
                     cmd.inbox ? fmt::format("; inbox {} weighed", *cmd.inbox)
                               : std::string("; cached documents only"));
  if (cmd.inbox) {
    // Every name in the inbox, with what the refresh above made of it.
    auto names = env.fs.list_dir(*cmd.inbox);
    out += names ? inbox_lines(std::move(*names), active)
                 : fmt::format("inbox          : not listed ({})\n", names.error().one_line());
  }
  out += fmt::format("floors         : policy {}, package {}\n",
                     floor_words(store.floor(DocKind::kPolicy)),
                     floor_words(store.floor(DocKind::kPackage)));
  out += signer_lines(state, anchors);
  out += fmt::format("time floor     : {}\n",
                     state.time_floor == 0 ? std::string("none") : utc_time(state.time_floor));
  out += fmt::format("high-water     : {} record(s) known to have existed in the event log\n",
                     state.log_hwm);
  out += log;
  if (!active.package) out += "update         : none pending\n";
  // Execs from a file system that exists only inside a user namespace reach no mark.
  const std::optional<bool> userns = platform::unprivileged_userns_enabled();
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
