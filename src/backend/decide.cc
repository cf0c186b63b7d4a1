#include "backend/decide.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "backend/pipeline.h"
#include "backend/subject.h"
#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/utf8.h"
#include "ident/identify.h"
#include "platform/diag.h"
#include "platform/exec_auth.h"
#include "records/event.h"
#include "records/serialize.h"

namespace tervak::backend {

namespace {

// What examining the file found. The examination runs without locks.
struct OsAllowed {};
struct Unjudgeable {};
struct Unjudged {};
struct Unidentified {
  const char* token;
};
struct Identified {
  core::Sha256 digest;
};
using Outcome = std::variant<OsAllowed, Unjudgeable, Unjudged, Unidentified, Identified>;

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// Whether a status shows the contents the kernel saw at exec time.
bool as_at_exec(const struct stat& st, const tervak_exec_t& r) {
  return st.st_size == r.size && ns_of(st.st_mtim) == r.mtime_ns && ns_of(st.st_ctim) == r.ctime_ns;
}

// The file's status and contents against what the kernel saw at exec time. `fd` is the file to
// examine: the descriptor the shim holds for this very exec (read only, never closed here), or
// one this function opened by path. Contents `digests` remembers are not read again; a digest
// is looked up only when the status already matches the exec's, so a remembered digest is
// always that of the contents the exec saw.
Outcome examine_open(int fd, const tervak_exec_t& r, std::string_view path, bool os_allow,
                     uint64_t hash_budget_ns, platform::Fs& fs, platform::Clock& clock,
                     ident::DigestCache* digests) {
  auto before = fs.fstat(fd);
  if (!before) return Unjudgeable{};
  if (static_cast<int64_t>(before->st_dev) != r.dev ||
      static_cast<uint64_t>(before->st_ino) != r.ino) {
    return Unidentified{"image_changed"};
  }
  if (os_allow && os_allowed(rule_path(path).text, before->st_uid, before->st_mode)) {
    return OsAllowed{};
  }
  const std::optional<ident::DigestKey> key =
      digests && as_at_exec(*before, r) ? digests->key_for(fd, *before) : std::nullopt;
  std::optional<core::Sha256> digest = key ? digests->find(*key) : std::nullopt;
  const bool hashed = !digest;
  if (hashed) {
    auto id = ident::identify_inner(fd, clock.monotonic_ns() + hash_budget_ns, fs, clock);
    if (!id) {
      if (id.error().kind() == ErrorKind::kTimedOut) return Unidentified{"hash_timeout"};
      return Unjudgeable{};
    }
    digest = id->sha256;
  }
  auto after = fs.fstat(fd);
  if (!after) return Unjudgeable{};
  if (!as_at_exec(*after, r)) return Unidentified{"image_changed"};
  if (key && hashed) digests->remember(*key, *digest, *after);
  return Identified{*digest};
}

Outcome examine(const tervak_exec_t& r, std::string_view path, bool os_allow,
                uint64_t hash_budget_ns, platform::Fs& fs, platform::Clock& clock,
                ident::DigestCache* digests) {
  if (r.unjudged) return Unjudged{};
  if (r.path_truncated) return Unidentified{"path_truncated"};

  // The descriptor of the exec itself is the file that runs; the path may already name another.
  if (const int held = tervak_es_exec_fd(&r); held >= 0) {
    auto st = fs.fstat(held);
    if (!st) return Unjudgeable{};
    // What opening the path for examination would refuse is unreadable here too.
    if (!S_ISREG(st->st_mode)) return Unidentified{"unreadable"};
    return examine_open(held, r, path, os_allow, hash_budget_ns, fs, clock, digests);
  }

  auto opened = connector::open_regular(fs, std::string(path));
  if (!opened || !*opened) return Unidentified{"unreadable"};
  platform::UniqueFd file = std::move(**opened);
  return examine_open(file.get(), r, path, os_allow, hash_budget_ns, fs, clock, digests);
  // `file` closes here, on every path on which it was opened.
}

void note_candidate(EnforceState& st, const std::string& text, const std::string& hex, int64_t ts,
                    core::Decision would_be) {
  EnforceState::CandidateKey key{text, hex};
  if (auto it = st.candidates.find(key); it != st.candidates.end()) {
    auto& c = it->second;
    if (c.count < std::numeric_limits<uint64_t>::max()) ++c.count;
    c.last_seen = ts;
    return;
  }
  if (st.candidates.size() >= kMaxCandidates) {
    diag::warn(kDecideLogTarget, "learn candidate cap reached; not recording",
               {{"max", kMaxCandidates}, {"path", text}});
    return;
  }
  records::CandidateObservation c;
  c.subject = subject(text, hex, std::nullopt);
  c.surface = core::Surface::kExec;
  c.first_seen = ts;
  c.last_seen = ts;
  c.count = 1;
  c.would_be = would_be;
  st.candidates.emplace(std::move(key), std::move(c));
}

// Writes one verdict; tells whether the exec may proceed. Called with STATE held.
bool record(EnforceState& st, const core::Verdict& verdict, const std::string& text,
            const std::optional<std::string>& hex, const char* token,
            const std::optional<std::string>& publisher, int32_t pid) {
  const int64_t ts = eventlog::unix_now(*st.clock);
  const bool enforcing = st.policy.doc().mode == core::Mode::kEnforce && !st.observe;
  const bool enforced = verdict.blocked && enforcing;

  records::EnforcementEvent event;
  event.ts = ts;
  event.surface = core::Surface::kExec;
  event.subject = subject(text, hex, publisher);
  event.decision = verdict.decision;
  event.reason = verdict.reason;
  event.rule_id = verdict.rule_id;
  event.mode = verdict.mode;
  event.enforced = enforced;
  event.policy_version = st.policy.doc().version;
  if (token) {
    records::ImageEvidence image;
    image.unidentified = token;
    event.image = std::move(image);
  }

  auto count = st.log.append(records::to_compact_json(event));
  if (!count) {
    diag::warn(kDecideLogTarget, "event log append failed; verdict not recorded",
               {{"error", count.error().one_line()}});
  } else {
    st.last_count = *count;
    if (st.hwm.note(*count)) {
      // Never wait for the store: the supervision loop may hold it for a reload, and this
      // thread holds STATE. A missed turn is caught up by the next append or at the end.
      std::unique_lock lock(STORE.mu, std::try_to_lock);
      if (lock.owns_lock() && STORE.value) (void)st.hwm.sync(*STORE.value);
    }
  }

  if (hex && !enforcing) note_candidate(st, text, *hex, ts, verdict.decision);

  diag::Fields fields = {{"pid", pid},
                         {"path", text},
                         {"decision", core::display_name(verdict.decision)},
                         {"blocked", enforced}};
  if (verdict.decision == core::Decision::kDeny) {
    diag::info(kDecideLogTarget, "exec verdict", fields);
  } else {
    diag::debug(kDecideLogTarget, "exec verdict", fields);
  }
  return !enforced;
}

}  // namespace

std::vector<records::CandidateObservation> EnforceState::take_candidates() {
  std::vector<records::CandidateObservation> out;
  out.reserve(candidates.size());
  for (auto& [key, c] : candidates) out.push_back(std::move(c));
  candidates.clear();
  return out;
}

bool os_allowed(std::string_view text, uint32_t uid, uint32_t mode) {
  return platform::is_platform_binary(text, uid, mode);
}

bool publisher_verified(uint32_t cs_flags, int32_t cs_category) {
  const bool valid_signed = (cs_flags & kCsValid) && (cs_flags & kCsSigned);
  const bool hardened = (cs_flags & kCsHard) || (cs_flags & kCsKill);
  const bool adhoc = cs_flags & kCsAdhoc;
  const bool trusted_category = cs_category == 1 || cs_category == 4 || cs_category == 6;
  return valid_signed && hardened && !adhoc && trusted_category;
}

int decide(const tervak_exec_t* r) {
  if (r == nullptr || r->path == nullptr) return 1;
  const std::string_view path_bytes(r->path);
  std::optional<std::string> publisher;
  if (r->team_id != nullptr && core::valid_utf8(r->team_id)) publisher = std::string(r->team_id);

  if (r->dropped != 0) {
    diag::warn(kDecideLogTarget, "fanotify dropped exec events (allowed unjudged by the kernel)",
               {{"dropped", r->dropped}});
  }
  const uint64_t hash_budget_ns = std::min(r->budget_ns / 2, kMaxHashBudgetNs);
  const bool verified = publisher && publisher_verified(r->cs_flags, r->cs_category);

  bool os_allow = false;
  platform::Fs* fs = nullptr;
  platform::Clock* clock = nullptr;
  std::shared_ptr<ident::DigestCache> digests;
  {
    std::lock_guard lock(STATE.mu);
    if (!STATE.value) return 1;
    os_allow = STATE.value->os_allow;
    fs = STATE.value->fs;
    clock = STATE.value->clock;
    digests = STATE.value->digests;
  }

  const Outcome outcome =
      examine(*r, path_bytes, os_allow, hash_budget_ns, *fs, *clock, digests.get());

  std::lock_guard lock(STATE.mu);
  if (!STATE.value || r->pid == STATE.value->own_pid) return 1;
  EnforceState& st = *STATE.value;
  const core::PolicyDoc& policy = st.policy.doc();
  const RulePath path = rule_path(path_bytes);

  bool allowed = true;
  if (const auto* u = std::get_if<Unidentified>(&outcome)) {
    diag::warn(kDecideLogTarget, "exec'd file not identified; default-deny",
               {{"path", path.text}, {"reason", u->token}});
    core::Verdict verdict;
    verdict.decision = core::Decision::kDeny;
    verdict.reason = core::Reason::kDefaultDeny;
    verdict.mode = policy.mode;
    verdict.blocked = policy.mode == core::Mode::kEnforce;
    allowed = record(st, verdict, path.text, std::nullopt, u->token, publisher, r->pid);
  } else if (const auto* id = std::get_if<Identified>(&outcome)) {
    core::EvalSubject subj;
    subj.path = path.text;
    subj.path_usable = path.usable;
    subj.surface = core::Surface::kExec;
    subj.sha256 = &id->digest;
    if (publisher) subj.publisher = *publisher;
    subj.publisher_verified = verified;
    const core::Verdict verdict = core::evaluate(st.policy, subj);
    allowed =
        record(st, verdict, path.text, core::hex_encode(id->digest), nullptr, publisher, r->pid);
  } else if (std::holds_alternative<Unjudged>(outcome)) {
    diag::warn(kDecideLogTarget, "exec allowed unjudged: no worker free before its deadline",
               {{"path", path.text}});
    core::Verdict verdict;
    verdict.decision = core::Decision::kAllow;
    verdict.reason = core::Reason::kDefaultAllow;
    verdict.mode = policy.mode;
    verdict.blocked = false;
    allowed = record(st, verdict, path.text, std::nullopt, "queue_timeout", publisher, r->pid);
  }
  // Os-allowed and unjudgeable files are allowed without an event.

  if (!r->is_script) {
    ++st.decided;
    if (st.max && st.decided >= *st.max) st.done = true;
  }
  const bool answer_allow = st.observe || allowed || policy.mode != core::Mode::kEnforce;
  return answer_allow ? 1 : 0;
}

}  // namespace tervak::backend
