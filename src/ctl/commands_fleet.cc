// fleet verify|summary|learn DIR: answers across hosts from a collector's copies of their event
// logs. Each copy is verified by the log's own rules (fleet_copy.h) as it is read, one host at a
// time; what a host's records add to a summary or a draft joins the fleet's only once its copy
// verified, so a tampered copy contributes nothing. Nothing in DIR is written.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <type_traits>

#include "core/engine.h"
#include "ctl/agent_dir.h"
#include "ctl/commands.h"
#include "ctl/draft.h"
#include "ctl/event_scan.h"
#include "ctl/file_standing.h"
#include "ctl/fleet_copy.h"
#include "ctl/fleet_summary.h"
#include "ctl/learn.h"
#include "ctl/output_file.h"
#include "ctl/policy_file.h"
#include "ctl/policy_json.h"
#include "ctl/words.h"
#include "records/json_writer.h"

namespace tervak::ctl {

namespace {

using eventlog::RecordRef;

// The copies of DIR in name order: every name but hidden ones (a collector's temporary files).
Result<std::vector<std::string>> copy_names(platform::Fs& fs, platform::DirRef dir) {
  TERVAK_ASSIGN_OR_RETURN(auto names, fs.list_dirfd(dir));
  std::erase_if(names, [](const std::string& n) { return n.starts_with('.'); });
  // Sorting fixes the order hosts are read and reported in, so two runs over the same directory
  // can be compared line by line.
  std::ranges::sort(names);
  return names;
}

// What verify counts of a host's events: nothing.
struct NoTally {
  // Never called: each_copy passes no visitor for this type. It exists because the visitor's body
  // must still compile against an `add`.
  void add(const records::EnforcementEvent&) {}
};

// Reads every copy of `cmd.dir`, handing each host's verified events to `per_host` (made fresh
// for each host by `start`) and the finished host to `finish` with its copy.
template <typename Start, typename Finish>
Result<void> each_copy(const Fleet& cmd, Env& env, Start start, Finish finish) {
  // The walk itself fails only when the directory cannot be opened or listed. A bad copy does not
  // stop it: that arrives at `finish` as a HostCopy with `refused` set, and the next host is read
  // as usual.
  TERVAK_ASSIGN_OR_RETURN(auto dir, open_agent_dir(env.fs, cmd.dir, "fleet directory"));
  const platform::DirRef ref{dir.get(), cmd.dir};
  TERVAK_ASSIGN_OR_RETURN(const auto names, copy_names(env.fs, ref));
  // Shared by all records of all hosts and overwritten by the next scan, so an `add` that keeps
  // anything past its call needs its own copy of it.
  records::EnforcementEvent event;
  for (const std::string& name : names) {
    auto host = start();
    const eventlog::RecordRefVisitor visitor = [&](const RecordRef& r) {
      // Checkpoint records carry no verdict.
      if (scan_event(r.event, event)) host.add(event);
    };
    // verify reads no event: the chain alone answers it.
    constexpr bool kReadsEvents = !std::is_same_v<decltype(host), NoTally>;
    // Events reach `host` while the copy is still being verified, so a copy refused halfway leaves
    // a partly filled tally. Each `finish` must therefore look at `refused` before it uses what
    // the tally holds.
    HostCopy copy = read_host_copy(env.fs, ref, name, kReadsEvents ? &visitor : nullptr);
    finish(std::move(copy), std::move(host));
  }
  return {};
}

// ----- verify

std::string seq_range(uint64_t from, uint64_t to) {
  return from == to ? fmt::format("#{}", from) : fmt::format("#{}..#{}", from, to);
}

// Without a threshold no host is silent. With one, a host whose last time is unknown counts as
// silent, and the comparison is strict: for a threshold of 1000, a last record at 999 is silent
// and one at 1000 is not.
bool silent(const HostCopy& c, const Fleet& cmd) {
  return cmd.silent_before && (!c.last_time || *c.last_time < *cmd.silent_before);
}

std::string host_text(const HostCopy& c, const Fleet& cmd) {
  const std::string name = core::quoted(c.host);
  if (c.refused) return fmt::format("host {}: REFUSED: {}\n", name, *c.refused);
  std::string out;
  // The other branch dereferences last_seq as well, so it relies on the reader setting first_seq
  // and last_seq together.
  if (!c.first_seq) {
    out =
        fmt::format("host {}: no records{}\n", name, c.torn ? " (a first line being written)" : "");
  } else {
    std::vector<std::string> notes{fmt::format("{} record(s)", c.records)};
    if (c.duplicates > 0)
      notes.push_back(fmt::format("{} duplicate line(s) dropped", c.duplicates));
    if (c.refilled > 0) notes.push_back(fmt::format("{} refilled", c.refilled));
    if (c.torn) notes.push_back("a last line being written left out");
    std::string joined = notes[0];
    for (size_t i = 1; i < notes.size(); ++i) joined += "; " + notes[i];
    out = fmt::format("host {}: {}, chain {} ({}), last record {}\n", name,
                      c.gaps.empty() ? "intact" : fmt::format("{} gap(s)", c.gaps.size()),
                      seq_range(*c.first_seq, *c.last_seq), joined,
                      c.last_time ? utc_time(*c.last_time) : std::string("without a time"));
    // Both ends of a gap are missing records, hence the + 1: from 12 to 14 prints as #12..#14 with
    // 3 records never received, and from 12 to 12 as #12 with 1.
    for (const SeqGap& g : c.gaps) {
      out += fmt::format("  gap          : {} ({} record(s) never received)\n",
                         seq_range(g.from, g.to), g.to - g.from + 1);
    }
  }
  if (silent(c, cmd)) {
    out += fmt::format("  SILENT       : no record since {}\n", utc_time(*cmd.silent_before));
  }
  return out;
}

std::string host_json(const HostCopy& c, const Fleet& cmd) {
  std::string out = R"({"host":)";
  records::append_json_string(out, c.host);
  // The order of the tests matters: a refused copy is "refused" whatever else was read from it,
  // and a copy without records would otherwise pass for "intact", having no gaps.
  const char* state = c.refused        ? "refused"
                      : !c.first_seq   ? "empty"
                      : c.gaps.empty() ? "intact"
                                       : "gaps";
  // An absent seq is written as null, not 0, because 0 is a real seq: a log's chain starts at #0.
  const auto num = [](const std::optional<uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  out += fmt::format(
      R"(,"state":"{}","records":{},"first_seq":{},"last_seq":{},"duplicates":{},"refilled":{},)"
      R"("gaps":[)",
      state, c.records, num(c.first_seq), num(c.last_seq), c.duplicates, c.refilled);
  for (size_t i = 0; i < c.gaps.size(); ++i) {
    out +=
        fmt::format(R"({}{{"from":{},"to":{}}})", i == 0 ? "" : ",", c.gaps[i].from, c.gaps[i].to);
  }
  out += fmt::format(R"(],"last_ts":{},"silent":{},"torn":{},"error":)",
                     c.last_time ? std::to_string(*c.last_time) : "null", silent(c, cmd), c.torn);
  if (c.refused) {
    records::append_json_string(out, *c.refused);
  } else {
    out += "null";
  }
  return out + "}";
}

Result<void> fleet_verify(const Fleet& cmd, Env& env) {
  uint64_t hosts = 0, intact = 0, gapped = 0, silent_hosts = 0, refused = 0;
  std::string json;
  TERVAK_TRY(each_copy(
      cmd, env, [] { return NoTally{}; },
      [&](HostCopy c, NoTally) {
        ++hosts;
        if (c.refused) {
          ++refused;
        } else if (!c.gaps.empty()) {
          ++gapped;
        } else if (c.first_seq) {
          // A copy without records adds to `hosts` alone, so the totals need not sum: one intact,
          // one gapped and one empty host give 1 intact and 1 with gaps out of 3.
          ++intact;
        }
        // Silence is counted beside the chain's state, so one host can be both intact and silent.
        // A refused host is counted as refused alone, since its records prove nothing about when
        // it last reported.
        if (!c.refused && silent(c, cmd)) ++silent_hosts;
        // Text goes out as each host finishes; JSON is gathered, because the hosts sit inside one
        // object whose totals are known only at the end.
        if (cmd.json) {
          json += json.empty() ? "" : ",";
          json += host_json(c, cmd);
        } else {
          env.out << host_text(c, cmd);
        }
      }));
  if (cmd.json) {
    env.out << fmt::format(R"({{"hosts":[{}],"intact":{},"with_gaps":{},"silent":{},"refused":{}}})"
                           "\n",
                           json, intact, gapped, silent_hosts, refused);
  } else {
    env.out << fmt::format(
        "fleet verify {}: {} host(s): {} intact, {} with gaps, {} silent, {} refused\n", cmd.dir,
        hosts, intact, gapped, silent_hosts, refused);
  }
  // A host with a gap that is also silent is in this sum twice, which is harmless as only zero or
  // not zero is asked. Empty hosts do not fail the command unless they are silent.
  if (refused + gapped + silent_hosts > 0) {
    return fail(ErrorKind::kInvalidData,
                "fleet verify {}: {} with gaps, {} silent, {} refused of {} host(s)", cmd.dir,
                gapped, silent_hosts, refused, hosts);
  }
  return {};
}

// ----- summary

Result<void> fleet_summary(const Fleet& cmd, Env& env) {
  FleetSummary summary;
  TERVAK_TRY(each_copy(
      cmd, env, [] { return HostTally{}; },
      [&](HostCopy c, HostTally t) {
        // The refused host's tally `t` is dropped here and only its name and reason are passed on.
        // Unlike verify, a refused host does not make this command fail.
        if (c.refused) {
          summary.refuse_host(c.host, *c.refused);
        } else {
          summary.add_host(c.host, std::move(t));
        }
      }));
  env.out << (cmd.json ? summary.json(cmd.top) : summary.text(cmd.top));
  return {};
}

// ----- learn

// One host's learnable sightings (learn.h).
struct HostSightings {
  Sightings sightings;
  void add(const records::EnforcementEvent& e) { sightings.add_event(e, std::nullopt); }
};

// A program across the fleet: one SHA-256, wherever and on whichever hosts it ran.
struct Program {
  core::Sha256 digest{};
  std::string hex;
  // A set, so that its size is the number of distinct hosts that min_hosts is compared with,
  // however often one host ran the program.
  std::set<std::string> hosts;
  std::map<std::string, uint64_t> paths;  // sightings per path
  uint64_t count = 0;
  bool exec = false, write = false;
  // Sightings from different hosts combine: executed on one and written on another gives kBoth, so
  // a single rule covers both uses. With neither flag set the answer is kExec, but fleet_learn
  // sets at least one per sighting.
  core::Surface surface() const {
    return exec && write ? core::Surface::kBoth
           : write       ? core::Surface::kWrite
                         : core::Surface::kExec;
  }
};

// What learn decides about a program, not the engine's core::Verdict, which judge_program also
// handles. `why` is empty for kDraft, and `path` is filled for kDraft alone.
struct Verdict {
  enum class Outcome : uint8_t { kDraft, kAllowed, kNeedsDecision, kTooFew };
  Outcome outcome = Outcome::kTooFew;
  std::string why;
  std::string path;  // the path that names a drafted rule
};

// As learn judges one host's file, from the records alone: the policy in force first (a rule
// that allows it needs nothing; one that denies it was meant), then where it ran: a program
// seen only where any account may write is for a person to decide. The files themselves are
// not looked at: they are on the hosts, not here.
Verdict judge_program(const Program& p, const std::optional<core::PolicyDoc>& in_force,
                      uint64_t min_hosts) {
  using O = Verdict::Outcome;
  // Tested before the policy, so with a minimum of 3 a program seen on 2 hosts is reported as too
  // few even if the policy denies or already allows it. A minimum of 1 holds back nothing, as each
  // program has at least one host.
  if (p.hosts.size() < min_hosts) {
    return {O::kTooFew, fmt::format("seen on {} host(s), fewer than {}", p.hosts.size(), min_hosts),
            ""};
  }
  // The paths outside places any account may write. They keep the map's sorted order, so the first
  // one, which names the rule, is the same on every run.
  std::vector<std::string> rooted;
  for (const auto& [path, n] : p.paths) {
    if (!user_writable_place(path)) rooted.push_back(path);
  }
  // Starts false without a policy, since the loop below then breaks at once and nothing could have
  // been allowed.
  bool all_allowed = in_force.has_value();
  std::string allowed_by;
  for (const auto& [path, n] : p.paths) {
    if (!in_force) break;
    // The subject carries no publisher, as the records do not prove one, so only path and hash
    // rules can match here.
    const core::EvalSubject subject{path, true, p.surface(), &p.digest, std::nullopt, false};
    const core::Verdict v = core::evaluate(*in_force, subject);
    // Tests the reason, not the decision: a deny rule at a single path sends the program to a
    // person, while a denial by the policy's default is just what a drafted rule is meant to lift.
    if (v.reason == core::Reason::kDenyRule) {
      return {O::kNeedsDecision,
              fmt::format("the policy in force denies it by rule {} at {}",
                          core::quoted(v.rule_id.value_or("?")), core::quoted(path)),
              ""};
    }
    // Only an allow rule counts, and it must match at every path. A program let through by the
    // default at one of its paths can still be drafted.
    if (v.reason != core::Reason::kAllowRule) all_allowed = false;
    if (allowed_by.empty() && v.rule_id) allowed_by = *v.rule_id;
  }
  // Comes before the check on places, so a program the policy already allows is not put up for a
  // decision because of where it ran.
  if (all_allowed) {
    return {O::kAllowed, fmt::format("already allowed by rule {}", allowed_by), ""};
  }
  // With `rooted` empty, user_writable_place gave a value for every path, so dereferencing its
  // answer for the first one below is valid.
  if (rooted.empty()) {
    return {O::kNeedsDecision,
            fmt::format("seen only in places any account may write ({})",
                        *user_writable_place(p.paths.begin()->first)),
            ""};
  }
  // One path outside the writable places is enough to draft, even if the program also ran inside
  // one; the rule is then named after the former.
  return {O::kDraft, "", rooted.front()};
}

std::string program_text(const Program& p, const Verdict& v, const std::string* rule) {
  std::string out = fmt::format("\nsha256 {}\n", p.hex);
  out += fmt::format("  hosts     : {} ({})\n", p.hosts.size(), [&] {
    std::string names;
    for (const std::string& h : p.hosts) names += (names.empty() ? "" : ", ") + core::quoted(h);
    return names;
  }());
  for (const auto& [path, n] : p.paths) {
    out += fmt::format("  path      : {} ({} sighting(s))\n", core::quoted(path), n);
  }
  switch (v.outcome) {
    case Verdict::Outcome::kDraft:
      out += fmt::format("  rule      : {}\n", rule ? *rule : std::string("?"));
      break;
    case Verdict::Outcome::kAllowed:
      out += fmt::format("  rule      : none added ({})\n", v.why);
      break;
    case Verdict::Outcome::kNeedsDecision:
      out += fmt::format("  rule      : none; needs a decision: {}\n", v.why);
      break;
    case Verdict::Outcome::kTooFew:
      out += fmt::format("  rule      : none ({})\n", v.why);
      break;
  }
  return out;
}

// As learn writes its draft: only once it reads back, through sign-policy's reader, as built.
Result<void> write_fleet_draft(Env& env, const std::string& out, const core::PolicyDoc& policy) {
  const std::string json = policy_to_json(policy);
  // The reader gets the draft's own issued_at instead of the current time, so the comparison does
  // not fail merely because of when it was read back.
  auto again = parse_policy_json(json, policy.issued_at);
  if (!again || *again != policy) {
    return fail("the draft policy does not read back as written; nothing written");
  }
  return write_output(env.fs, out, json, kPublicFileMode, Replace::kAllowed);
}

Result<void> fleet_learn(const Fleet& cmd, Env& env) {
  // "In force" here means the policy named with the command; nothing checks what the hosts
  // themselves run. Empty means a fresh draft.
  std::optional<core::PolicyDoc> in_force;
  std::string source = "no policy named (a fresh draft)";
  if (cmd.policy) {
    TERVAK_ASSIGN_OR_RETURN(auto loaded, load_policy_file(env, *cmd.policy), "nothing written");
    in_force = std::move(loaded.doc);
    source = loaded.source;
  }

  std::map<std::string, Program> programs;  // by lower-case hex
  uint64_t hosts = 0;
  std::vector<std::pair<std::string, std::string>> refused;
  TERVAK_TRY(each_copy(
      cmd, env, [] { return HostSightings{}; },
      [&](HostCopy c, HostSightings s) {
        if (c.refused) {
          refused.emplace_back(c.host, *c.refused);
          return;
        }
        // Counts verified copies, including those that yield no program.
        ++hosts;
        for (const Learnt& l : s.sightings.take()) {
          const auto digest = digest_of(l.subject);
          // A drafted rule allows by hash, so a sighting without a usable digest has nothing to
          // contribute.
          if (!digest) continue;
          const std::string hex = core::hex_encode(*digest);
          // The first sighting creates the entry and later hosts merge into it: 3 sightings on one
          // host and 2 on another at the same path leave 2 hosts, 1 path and a count of 5.
          Program& p = programs[hex];
          p.digest = *digest;
          p.hex = hex;
          p.hosts.insert(c.host);
          p.paths[l.subject.path] += l.count;
          p.count += l.count;
          // Written as "not the other surface" so that a kBoth sighting sets both flags.
          p.exec = p.exec || l.surface != core::Surface::kWrite;
          p.write = p.write || l.surface != core::Surface::kExec;
        }
      }));

  std::string summary = fmt::format(
      "learnt {} program(s) from {} host(s) in {}, {}; drafted when seen on at least {} host(s)\n",
      programs.size(), hosts, cmd.dir, source, cmd.min_hosts);
  for (const auto& [host, why] : refused) {
    summary += fmt::format("  refused {}: {} (not counted)\n", core::quoted(host), why);
  }
  if (programs.empty()) {
    env.out << summary;
    return fail(ErrorKind::kNotFound, "nothing seen with a hash in {}; nothing written", cmd.dir);
  }

  // `order` and `verdicts` run in parallel, one entry per program; `allows` holds the drafted ones
  // only, and allow_of[k] is the position in `order` of allows[k]. If the first and third of three
  // programs are drafted, allow_of is {0, 2}. The pointers stay valid because `programs` is not
  // changed after this.
  std::vector<const Program*> order;
  std::vector<Verdict> verdicts;
  std::vector<NewAllow> allows;
  std::vector<size_t> allow_of;
  for (const auto& [hex, p] : programs) {
    order.push_back(&p);
    verdicts.push_back(judge_program(p, in_force, cmd.min_hosts));
    if (verdicts.back().outcome == Verdict::Outcome::kDraft) {
      allows.push_back(NewAllow{p.digest, verdicts.back().path, p.surface()});
      allow_of.push_back(order.size() - 1);
    }
  }
  TERVAK_ASSIGN_OR_RETURN(
      auto draft,
      draft_policy(in_force, allows,
                   DraftIdentity{cmd.policy_id, cmd.version, env.clock.unix_now()}),
      "nothing written");
  std::vector<const std::string*> rule_of(order.size(), nullptr);
  // Relies on draft_policy returning one rule id per allow in the order given. With allow_of {0,
  // 2}, program 0 gets rule_ids[0], program 2 gets rule_ids[1], and program 1 keeps a null
  // pointer. The pointers refer into `draft`, which must stay unchanged while they are used.
  for (size_t k = 0; k < allow_of.size(); ++k) rule_of[allow_of[k]] = &draft.rule_ids[k];

  summary += fmt::format(
      "draft {}: policy {} v{} mode={} default={}, {} rule(s) kept from {}, {} hash allow rule(s) "
      "added; review it, then sign it with `tervak-ctl sign-policy`\n",
      cmd.out, core::quoted(draft.policy.policy_id), draft.policy.version,
      core::serialized_name(draft.policy.mode),
      core::serialized_name(draft.policy.default_decision), draft.kept,
      in_force ? *cmd.policy : std::string("no policy (a fresh draft)"), draft.added);
  size_t undecided = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    summary += program_text(*order[i], verdicts[i], rule_of[i]);
    if (verdicts[i].outcome == Verdict::Outcome::kNeedsDecision) ++undecided;
  }
  // Repeated after the full listing so the open decisions stand together at the end. They do not
  // fail the command as long as something was drafted.
  if (undecided > 0) {
    summary += fmt::format("\nneeding a decision ({}), not drafted:\n", undecided);
    for (size_t i = 0; i < order.size(); ++i) {
      if (verdicts[i].outcome != Verdict::Outcome::kNeedsDecision) continue;
      summary += fmt::format("  sha256 {}: {}\n", order[i]->hex, verdicts[i].why);
    }
  }
  // The summary goes to env.out even when a summary file was named, because on this path no file
  // is written and the reasons would be lost.
  if (draft.added == 0) {
    env.out << summary;
    return fail(ErrorKind::kNotFound, "nothing new to allow without a decision; nothing written");
  }
  // The draft goes first because the summary describes it: if this write fails, no summary is left
  // speaking of a draft that is not there.
  TERVAK_TRY(write_fleet_draft(env, cmd.out, draft.policy));
  if (cmd.summary) {
    TERVAK_TRY(write_output(env.fs, *cmd.summary, summary, kPublicFileMode, Replace::kAllowed));
    env.out << fmt::format("wrote {} and {}\n", cmd.out, *cmd.summary);
  } else {
    env.out << summary;
  }
  return {};
}

}  // namespace

Result<void> cmd_fleet(const Fleet& cmd, Env& env) {
  switch (cmd.action) {
    case Fleet::Action::kVerify:
      return fleet_verify(cmd, env);
    case Fleet::Action::kSummary:
      return fleet_summary(cmd, env);
    case Fleet::Action::kLearn:
      return fleet_learn(cmd, env);
  }
  // Reached only by an action outside the enumeration. The switch has no default, so a compiler
  // can warn when a new action is left unhandled.
  return fail("unknown fleet action");
}

}  // namespace tervak::ctl
