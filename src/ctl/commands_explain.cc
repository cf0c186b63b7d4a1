// explain: the agent's engine on one subject, with the rules that took part in its verdict. The
// subject is given on the command line or taken from a verdict the event log recorded; the
// policy is a file or the one in force in the data directory, read as `status` reads it.
#include <fmt/format.h>

#include <ostream>
#include <span>

#include "cli/values.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/signed.h"
#include "core/text_escape.h"
#include "ctl/agent_reads.h"
#include "ctl/commands.h"
#include "ctl/explain.h"
#include "ctl/input_file.h"
#include "ctl/policy_file.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"
#include "ctl/words.h"
#include "ident/identify.h"
#include "judge/event.h"

namespace tervak::ctl {

namespace {

// The policy the agent has in force (agent_reads.h), or why there is none.
Result<LoadedPolicy> policy_in_force_of(Env& env, const std::string& data) {
  TERVAK_ASSIGN_OR_RETURN(auto policy, policy_in_force(env, data, std::nullopt));
  if (!policy) return fail(ErrorKind::kNotFound, "no policy in force in {}", data);
  return LoadedPolicy{std::move(*policy), fmt::format("in force in {}", data)};
}

// A verdict as the log holds it under its seq.
struct LoggedEvent {
  uint64_t seq = 0;
  records::EnforcementEvent event;
};

// "deny (deny_rule) by rule \"no-tmp\"", "allow (default_allow)".
std::string outcome_words(core::Decision d, core::Reason r,
                          const std::optional<std::string>& rule) {
  return fmt::format("{} ({}){}", core::serialized_name(d), core::serialized_name(r),
                     rule ? fmt::format(" by rule {}", core::quoted(*rule)) : std::string());
}

// The record's line, shown before the explanation of its subject.
std::string record_line(const LoggedEvent& logged) {
  const records::EnforcementEvent& e = logged.event;
  return fmt::format("record    : #{} at {}: {}; mode {}, policy v{}, {}\n", logged.seq,
                     utc_time(e.ts), outcome_words(e.decision, e.reason, e.rule_id),
                     core::serialized_name(e.mode), e.policy_version,
                     e.enforced ? "enforced" : "not enforced");
}

// Why a recorded subject has no digest, when the record says; empty otherwise.
std::string image_line(const LoggedEvent& logged) {
  const std::optional<records::ImageEvidence>& image = logged.event.image;
  if (!image) return {};
  if (image->gone) return "image     : gone before it was hashed\n";
  if (!image->unidentified) return {};
  const std::string& token = *image->unidentified;
  if (token == judge::kTokenMapped) {
    return fmt::format(
        "image     : mapped executable, not exec'd (a library, dlopen, LD_PRELOAD or LD_AUDIT "
        "object, or a mapping made executable); {}\n",
        logged.event.enforced ? "the kernel refused this mapping"
                              : "the kernel let it run (nothing was enforced)");
  }
  if (token == judge::kTokenUnmarkedFs) {
    return "image     : not identified (\"unmarked_fs\"): on a file system the agent has not "
           "marked (made inside a user namespace, or a FUSE mount left unmarked); nothing of it "
           "can be read\n";
  }
  return fmt::format("image     : not identified ({}){}\n", core::quoted(token),
                     token == judge::kTokenUserServed
                         ? ": served by a file system its user runs, whose contents cannot vouch "
                           "for it; judged by its path alone"
                         : "");
}

}  // namespace

Result<void> cmd_explain(const Explain& cmd, Env& env) {
  // The parser guarantees `data` wherever it is needed below.
  std::optional<LoggedEvent> logged;
  if (cmd.event) {
    // Checked as `events` checks it: an explanation drawn from a log cut short says so.
    TERVAK_ASSIGN_OR_RETURN(auto event,
                            find_event(env.fs, *cmd.data, *cmd.event, HighWater::kChecked));
    logged = LoggedEvent{*cmd.event, std::move(event)};
  }
  TERVAK_ASSIGN_OR_RETURN(auto policy, cmd.policy ? load_policy_file(env, *cmd.policy)
                                                  : policy_in_force_of(env, *cmd.data));
  const core::PolicyDoc& p = policy.doc;

  // A recorded subject as the record has it: the record does not say whether its publisher came
  // from a verified signature, so it is taken as not verified, as --publisher alone is.
  const std::string& path = logged ? logged->event.subject.path : cmd.path;
  const core::Surface surface = logged ? logged->event.surface : cmd.surface;
  std::optional<std::string> hash = logged ? logged->event.subject.sha256_hex : cmd.hash;
  std::optional<std::string> given_publisher =
      logged ? logged->event.subject.publisher : cmd.publisher;

  // --hash as eval reads it; --file identified by the agent's own code (links resolved, the
  // whole file hashed, the publisher extracted where the format has one, never verified).
  // Without either, the file at --path itself, when there is one: a hash rule that allows or
  // denies it must show, or the explanation would describe a file the agent never sees. It is
  // opened without following a final link, so the contents hashed are those of the very path
  // judged, never of another file a link names.
  std::optional<core::Sha256> digest;
  std::optional<ident::Identity> identity;
  std::string hashed_what;  // how the identified file was reached, for the sha256 line
  std::string no_hash_why;  // why a subject given by path alone has no digest
  if (hash) {
    TERVAK_ASSIGN_OR_RETURN(digest, cli::decode_hash(*hash));
  } else if (cmd.file) {
    TERVAK_ASSIGN_OR_RETURN(auto id, ident::identify_resolved(*cmd.file),
                            fmt::format("identify {}", *cmd.file));
    digest = id.sha256;
    identity = std::move(id);
    hashed_what = fmt::format("of {}", core::escaped(*cmd.file));
  } else if (!logged) {
    auto id = ident::identify(path, ident::IdentSeam{.fs = env.fs, .clock = env.clock});
    if (id) {
      digest = id->sha256;
      identity = std::move(*id);
      hashed_what = "hashed from the file at the path";
    } else if (id.error().kind() == ErrorKind::kNotFound) {
      no_hash_why = " (no file at the path: hash rules were not considered)";
    } else {
      no_hash_why = fmt::format(
          " (the file at the path was not read: {}; hash rules were not "
          "considered)",
          id.error().one_line());
    }
  }

  // The publisher as eval takes it: the one given, verified only when asked; otherwise the
  // identified one, never verified.
  std::optional<std::string> publisher = given_publisher;
  const bool verified = given_publisher.has_value() && cmd.verified && !logged;
  if (!publisher && identity) publisher = identity->publisher;

  core::EvalSubject subject;
  subject.path = path;
  subject.path_usable = true;  // as eval judges a path given on the command line
  subject.surface = surface;
  subject.sha256 = digest ? &*digest : nullptr;
  if (publisher) subject.publisher = *publisher;
  subject.publisher_verified = verified;

  TERVAK_ASSIGN_OR_RETURN(auto trace, explain(p, subject));

  std::ostream& o = env.out;
  if (logged) o << record_line(*logged) << image_line(*logged);
  o << fmt::format("policy    : {} v{} mode={} default={} rules={} ({})\n",
                   core::quoted(p.policy_id), p.version, core::serialized_name(p.mode),
                   core::serialized_name(p.default_decision), p.rules.size(),
                   core::escaped(policy.source));
  o << fmt::format("subject   : {} on {}\n", core::quoted(path), core::serialized_name(surface));
  o << fmt::format("  sha256  : {}{}\n", digest ? core::hex_encode(*digest) : "none",
                   identity ? fmt::format(" ({}, {} bytes, kind {})", hashed_what, identity->size,
                                          ident::kind_name(identity->kind))
                            : no_hash_why);
  o << fmt::format(
      "  publisher: {}\n",
      publisher ? fmt::format("{} ({})", core::quoted(*publisher),
                              verified ? "verified" : "not verified: publisher rules do not apply")
                : std::string("none"));
  o << format_trace(p, trace);
  if (logged) {
    const records::EnforcementEvent& e = logged->event;
    const core::Verdict& v = trace.verdict;
    if (e.decision != v.decision || e.reason != v.reason || e.rule_id != v.rule_id) {
      o << fmt::format("differs   : recorded {}; this policy decides {}\n",
                       outcome_words(e.decision, e.reason, e.rule_id),
                       outcome_words(v.decision, v.reason, v.rule_id));
    }
  }
  return {};
}

}  // namespace tervak::ctl
