#include "backend/decide.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "backend/pipeline.h"
#include "backend/verdict.h"
#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/utf8.h"
#include "ident/identify.h"
#include "platform/diag.h"
#include "platform/exec_auth.h"
#include "platform/os_programs.h"

namespace tervak::backend {

namespace {

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// Whether a status shows the contents the kernel saw at exec time.
bool as_at_exec(const struct stat& st, const tervak_exec_t& r) {
  return st.st_size == r.size && ns_of(st.st_mtim) == r.mtime_ns && ns_of(st.st_ctim) == r.ctime_ns;
}

// What one decision takes from STATE, copied out under its mutex.
struct Snapshot {
  std::shared_ptr<const core::IndexedPolicy> policy;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<ident::DigestCache> digests;
  std::shared_ptr<HashRate> hash_rate;
  std::shared_ptr<const ident::PackageIndex> packages;
  uint64_t package_wait_ns = 0;
  std::shared_ptr<VerdictFold> verdict_lines;
  platform::Fs* fs = nullptr;
  platform::Clock* clock = nullptr;
  int32_t own_pid = 0;
  bool observe = false;
  bool os_allow = false;
};

// Whether `path` names, in the agent's own view, the very file open at `fd` (whose status is
// `st`): a path seen through another mount namespace or a later rename may name another file, or
// none, here. A final symbolic link does not count.
bool path_names_file(platform::Fs& fs, std::string_view path, const struct stat& st) {
  if (path.empty() || path.front() != '/') return false;
  auto at = fs.lstat(std::string(path));
  return at && at->st_dev == st.st_dev && at->st_ino == st.st_ino;
}

// The first index the supervision loop publishes after `s.packages` that was built from dpkg's
// database as it is now (`now`), or the newest published within `wait_ns` when dpkg goes on
// changing it; `s.packages` when nothing newer comes in time. Polls STATE for it, taking STATE's
// mutex only to copy the pointer.
std::shared_ptr<const ident::PackageIndex> newer_index(const ident::PackageDbStamp& now,
                                                       uint64_t wait_ns, const Snapshot& s)
    TERVAK_EXCLUDES(STATE.mu) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const uint64_t until = platform::monotonic_now_ns() + wait_ns;
  std::shared_ptr<const ident::PackageIndex> latest = s.packages;
  while (platform::monotonic_now_ns() < until) {
    std::this_thread::sleep_for(kPoll);
    {
      platform::MutexLock lock(STATE.mu);
      if (!STATE.value || !STATE.value->packages) return latest;
      if (STATE.value->packages == latest) continue;
      latest = STATE.value->packages;
    }
    if (latest->stamp() == now) return latest;
  }
  return latest;
}

// Whether the contents whose MD5 is `md5` are dpkg's for `path` in an index built since dpkg last
// changed its database: `s.packages` when the database has not moved since it was built (then a
// mismatch is a local change), otherwise a newer index (newer_index) waited for within `wait_ns`.
bool trusted_by_current_index(std::string_view path, const struct stat& st, const core::Md5& md5,
                              uint64_t wait_ns, const Snapshot& s) TERVAK_EXCLUDES(STATE.mu) {
  const ident::PackageDbStamp now = ident::package_db_stamp(*s.fs, s.packages->root());
  if (now == s.packages->stamp()) return false;
  return newer_index(now, wait_ns, s)->trusts(path, st.st_uid, st.st_mode, md5);
}

// The index to judge a root-only file outside the prefixes by, before its contents are read. A
// file the index does not name may be one dpkg has only just unpacked (a maintainer script runs
// what its package brought a moment ago): when dpkg's database moved since the index was built,
// the rebuild the supervision loop is making is waited for (within `wait_ns`) first, so that the
// file's MD5, if the new index names it, still comes from the one pass that hashes it.
std::shared_ptr<const ident::PackageIndex> index_for(std::string_view path, const struct stat& st,
                                                     uint64_t wait_ns, const Snapshot& s)
    TERVAK_EXCLUDES(STATE.mu) {
  if (!platform::root_only(st.st_uid, st.st_mode) ||
      s.packages->wants(path, st.st_uid, st.st_mode)) {
    return s.packages;
  }
  const ident::PackageDbStamp now = ident::package_db_stamp(*s.fs, s.packages->root());
  if (now == s.packages->stamp()) return s.packages;
  return newer_index(now, wait_ns, s);
}

// What examining found, and whether the exec's path is the file's name in the agent's view.
struct Examined {
  ExamOutcome outcome;
  bool path_is_file = true;
};

// The file's status and contents against what the kernel saw at exec time. `fd` is the file to
// examine: the descriptor the shim holds for this very exec (read only, never closed here), or
// one this function opened by path. Contents `digests` remembers are not read again; a digest
// is looked up only when the status already matches the exec's, so a remembered digest is
// always that of the contents the exec saw. A file too large to hash within the budget at the
// measured rate, or whose unchanged contents ran out of time before, is answered at once. An
// operating-system file (os-allow, and its path names it) is hashed too, for the deny rules; if
// it cannot be identified it is allowed as before. A file exempt only by package trust is exempt
// only once its contents proved to be dpkg's: unidentified, it is judged as any other file.
// `path` is the exec's path as given; `rule` its text for rules.
Examined examine_open(int fd, const tervak_exec_t& r, std::string_view path, const RulePath& rule,
                      uint64_t hash_budget_ns, const Snapshot& s) {
  auto before = s.fs->fstat(fd);
  if (!before) return {Unjudgeable{}};
  if (static_cast<int64_t>(before->st_dev) != r.dev ||
      static_cast<uint64_t>(before->st_ino) != r.ino) {
    return {Unidentified{"image_changed"}};
  }
  Examined out;
  out.path_is_file = path_names_file(*s.fs, path, *before);
  const bool os_exempt =
      s.os_allow && out.path_is_file && os_allowed(rule.text, before->st_uid, before->st_mode);
  // Package trust, for a file the prefix rule does not cover: only when the index names it, and
  // then its MD5 comes from the same pass as its SHA-256.
  Snapshot judged_by = s;
  if (s.os_allow && out.path_is_file && !os_exempt && s.packages) {
    const uint64_t waited_from = s.clock->monotonic_ns();
    judged_by.packages = index_for(path, *before, std::min(s.package_wait_ns, hash_budget_ns), s);
    // Time spent waiting for the index is time the hash no longer has.
    const uint64_t waited = s.clock->monotonic_ns() - waited_from;
    hash_budget_ns = hash_budget_ns > waited ? hash_budget_ns - waited : 0;
  }
  const bool want_md5 = s.os_allow && out.path_is_file && !os_exempt && judged_by.packages &&
                        judged_by.packages->wants(path, before->st_uid, before->st_mode);
  auto examined = [&]() -> ExamOutcome {
    ident::DigestCache* digests = s.digests.get();
    const std::optional<ident::DigestKey> key =
        digests && as_at_exec(*before, r) ? digests->key_for(fd, *before) : std::nullopt;
    std::optional<ident::DigestCache::Digests> known =
        key ? digests->find_digests(*key) : std::nullopt;
    // Remembered before the index named the file: read once more, for its MD5.
    if (known && want_md5 && !known->md5) known.reset();
    const bool hashed = !known;
    const uint64_t start = s.clock->monotonic_ns();
    if (hashed) {
      if ((key && digests->timed_out(*key)) ||
          s.hash_rate->expected_ns(before->st_size) > hash_budget_ns) {
        return Unidentified{"hash_timeout"};
      }
      auto id = ident::identify_inner(fd, start + hash_budget_ns, *s.fs, *s.clock, want_md5);
      if (!id) {
        if (id.error().kind() == ErrorKind::kTimedOut) {
          if (auto after = s.fs->fstat(fd); key && after) digests->remember_timeout(*key, *after);
          return Unidentified{"hash_timeout"};
        }
        return Unjudgeable{};
      }
      s.hash_rate->sample(before->st_size, s.clock->monotonic_ns() - start);
      known = ident::DigestCache::Digests{id->sha256, id->md5};
    }
    auto after = s.fs->fstat(fd);
    if (!after) return Unjudgeable{};
    if (!as_at_exec(*after, r)) return Unidentified{"image_changed"};
    if (key && hashed) digests->remember(*key, known->sha256, *after, known->md5);
    bool exempt = os_exempt;
    if (want_md5 && known->md5) {
      exempt = judged_by.packages->trusts(path, after->st_uid, after->st_mode, *known->md5);
      if (!exempt) {
        const uint64_t spent = s.clock->monotonic_ns() - start;
        const uint64_t left = hash_budget_ns > spent ? hash_budget_ns - spent : 0;
        exempt = trusted_by_current_index(path, *after, *known->md5,
                                          std::min(s.package_wait_ns, left), judged_by);
      }
    }
    return Identified{known->sha256, exempt};
  };
  out.outcome = examined();
  // The host's own programs are never denied for want of a digest: that is what the exemption
  // is for.
  if (os_exempt && !std::holds_alternative<Identified>(out.outcome)) out.outcome = OsAllowed{};
  return out;
}

Examined examine(const tervak_exec_t& r, std::string_view path, const RulePath& rule,
                 uint64_t hash_budget_ns, const Snapshot& s) {
  if (r.unjudged) return {Unjudged{r.unjudged}};
  if (r.path_truncated) return {Unidentified{"path_truncated"}, false};

  // The descriptor of the exec itself is the file that runs; the path may already name another.
  if (const int held = tervak_es_exec_fd(&r); held >= 0) {
    auto st = s.fs->fstat(held);
    if (!st) return {Unjudgeable{}};
    // What opening the path for examination would refuse is unreadable here too.
    if (!S_ISREG(st->st_mode)) return {Unidentified{"unreadable"}};
    return examine_open(held, r, path, rule, hash_budget_ns, s);
  }

  auto opened = connector::open_regular(*s.fs, std::string(path));
  if (!opened || !*opened) return {Unidentified{"unreadable"}};
  platform::UniqueFd file = std::move(**opened);
  return examine_open(file.get(), r, path, rule, hash_budget_ns, s);
  // `file` closes here, on every path on which it was opened.
}

// Writes the answer's record and waits until it is durable. A record that cannot be written is
// reported; the answer stands.
void record(Recorder& recorder, const records::EnforcementEvent& event,
            Recorder::Intent intent = {}) {
  auto count = recorder.record(event, std::move(intent));
  if (!count) {
    diag::warn(kDecideLogTarget, "event log append failed; verdict not recorded",
               {{"error", count.error().one_line()}});
  }
}

diag::Level verdict_level(core::Decision decision) {
  return decision == core::Decision::kDeny ? diag::Level::kWarn : diag::Level::kDebug;
}

// The verdict's line, unless `fold` counts it into a window already logged. A level the
// filter drops is not folded either: nothing would be written.
void log_verdict(VerdictFold& fold, const records::EnforcementEvent& event, int32_t pid,
                 uint64_t now_ns) {
  const diag::Level level = verdict_level(event.decision);
  if (!diag::enabled(level, kDecideLogTarget)) return;
  VerdictFold::Offer offer =
      fold.offer({event.subject.path, event.decision, event.enforced}, now_ns);
  log_verdict_repeats(offer.closed);
  if (!offer.log_now) return;
  diag::emit(level, kDecideLogTarget, "exec verdict",
             {{"pid", pid},
              {"path", event.subject.path},
              {"decision", core::display_name(event.decision)},
              {"blocked", event.enforced}});
}

}  // namespace

void log_verdict_repeats(const std::vector<VerdictFold::Repeat>& repeats) {
  for (const VerdictFold::Repeat& r : repeats) {
    diag::emit(verdict_level(r.key.decision), kDecideLogTarget, "exec verdict repeated",
               {{"path", r.key.path},
                {"decision", core::display_name(r.key.decision)},
                {"blocked", r.key.blocked},
                {"count", r.count}});
  }
}

void HashRate::sample(int64_t bytes, uint64_t elapsed_ns) {
  if (bytes < kMinSampleBytes || elapsed_ns == 0) return;
  const double rate = static_cast<double>(bytes) / static_cast<double>(elapsed_ns);
  platform::MutexLock lock(mu_);
  // Weighted towards what was measured lately, so a machine that slows down is believed soon.
  bytes_per_ns_ = 0.75 * bytes_per_ns_ + 0.25 * rate;
}

uint64_t HashRate::expected_ns(int64_t bytes) const {
  if (bytes <= 0) return 0;
  platform::MutexLock lock(mu_);
  const double ns = static_cast<double>(bytes) / bytes_per_ns_;
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

EnforceState::EnforceState(core::PolicyDoc policy_in, eventlog::EventLog log_in, uint64_t log_hwm)
    : policy(std::make_shared<const core::IndexedPolicy>(std::move(policy_in))),
      recorder(std::make_shared<Recorder>(std::move(log_in), log_hwm,
                                          [](state::HwmTracker& hwm) -> Result<void> {
                                            // Never wait for the store: the supervision loop may
                                            // hold it for a reload. A missed turn is caught up by a
                                            // later record or at the end of the run.
                                            if (!STORE.mu.try_lock()) return {};
                                            platform::MutexLock lock(STORE.mu, std::adopt_lock);
                                            if (STORE.value) (void)hwm.sync(*STORE.value);
                                            return {};
                                          })) {}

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
  const uint64_t hash_budget_ns = std::min(r->budget_ns / 2, kMaxHashBudgetNs);

  Snapshot s;
  {
    platform::MutexLock lock(STATE.mu);
    if (!STATE.value) return 1;
    const EnforceState& st = *STATE.value;
    s = {st.policy,        st.recorder, st.digests, st.hash_rate, st.packages, st.package_wait_ns,
         st.verdict_lines, st.fs,       st.clock,   st.own_pid,   st.observe,  st.os_allow};
  }
  // The agent's own execs are never judged (nor, normally, even delivered).
  if (r->pid != 0 && r->pid == s.own_pid) return 1;

  const int64_t ts = eventlog::unix_now(*s.clock);
  if (r->unjudged == TERVAK_UNJUDGED_NO_MEMORY) {
    record(*s.recorder, unseen_event(ts, s.policy->doc(), r->dropped, kTokenNoMemory));
    return 1;
  }
  if (r->dropped != 0) {
    diag::warn(kDecideLogTarget, "fanotify dropped exec events (allowed unjudged by the kernel)",
               {{"dropped", r->dropped}});
    record(*s.recorder, unseen_event(ts, s.policy->doc(), r->dropped, kTokenQueueOverflow));
  }

  // This decision will record a verdict: a flush started meanwhile may wait for it.
  Recorder::Intent intent = s.recorder->intend();
  ExecFacts facts;
  facts.path = rule_path(path_bytes);
  const Examined examined = examine(*r, path_bytes, facts.path, hash_budget_ns, s);
  const ExamOutcome& outcome = examined.outcome;
  if (!examined.path_is_file && facts.path.usable) {
    // Judged by its contents alone; the record keeps the path as the kernel gave it.
    facts.path.usable = false;
    diag::debug(kDecideLogTarget,
                "exec'd file is not what its path names here; path rules do not apply",
                {{"path", facts.path.text}, {"pid", r->pid}});
  }
  facts.publisher = publisher;
  facts.publisher_verified = publisher && publisher_verified(r->cs_flags, r->cs_category);
  ExecAnswer answer = judge_exec(outcome, *s.policy, s.observe, facts, ts);
  // Nothing to record (an exempt program): a flush need not wait for this decision.
  if (!answer.event) intent.release();

  if (answer.event) {
    records::EnforcementEvent& event = *answer.event;
    if (const auto* u = std::get_if<Unidentified>(&outcome)) {
      diag::warn(kDecideLogTarget, "exec'd file not identified; default-deny",
                 {{"path", event.subject.path}, {"reason", u->token}});
    } else if (std::holds_alternative<Unjudged>(outcome)) {
      diag::warn(kDecideLogTarget, "exec allowed unjudged: no worker free before its deadline",
                 {{"path", event.subject.path},
                  {"reason", event.image ? *event.image->unidentified : ""}});
    } else if (std::holds_alternative<Unjudgeable>(outcome)) {
      diag::warn(kDecideLogTarget, "exec allowed unjudged: its file could not be examined",
                 {{"path", event.subject.path}});
    }
    // Claim the answer before recording it: from here on the shim's deadline answer is this one.
    // When the deadline already let the exec go, the record says so instead.
    if (answer.judged && tervak_es_exec_claim(r, answer.allow ? 1 : 0) == 0) {
      diag::warn(kDecideLogTarget, "exec allowed at its deadline before its verdict was recorded",
                 {{"path", event.subject.path}});
      event = deadline_event(event);
      answer.allow = true;
    }
  }

  {
    platform::MutexLock lock(STATE.mu);
    // A run that has ended (its state taken away) records nothing more: its log may already
    // belong to the next writer.
    if (!STATE.value) return 1;
    if (!r->is_script) {
      ++STATE.value->decided;
      if (STATE.value->max && STATE.value->decided >= *STATE.value->max) STATE.value->done = true;
    }
  }

  if (answer.event) {
    const records::EnforcementEvent& event = *answer.event;
    record(*s.recorder, event, std::move(intent));
    if (answer.learn) {
      // A candidate names the file, not the process: no publisher (Linux has none to give).
      records::EnforcementEvent seen = event;
      seen.subject.publisher.reset();
      if (!s.recorder->observe_candidate(seen)) {
        diag::warn(kDecideLogTarget, "learn candidate cap reached; not recording",
                   {{"max", kMaxCandidates}, {"path", event.subject.path}});
      }
    }
    log_verdict(*s.verdict_lines, event, r->pid, s.clock->monotonic_ns());
  }
  return answer.allow ? 1 : 0;
}

}  // namespace tervak::backend
