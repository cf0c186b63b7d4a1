// explain: the agent's engine on one subject, with the rules that took part in its verdict. The
// subject is given on the command line or taken from a verdict the event log recorded; the
// policy is a file or the one in force in the data directory, read as `status` reads it.
#include <fmt/format.h>

#include <ostream>
#include <span>

#include "cli/values.h"
#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/signed.h"
#include "ctl/agent_reads.h"
#include "ctl/commands.h"
#include "ctl/explain.h"
#include "ctl/input_file.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"
#include "ctl/words.h"
#include "ident/identify.h"
#include "judge/event.h"

namespace tervak::ctl {

namespace {

struct LoadedPolicy {
  core::PolicyDoc doc;
  std::string source;  // where and how it was read, for the policy line
};

// A policy JSON is an object; an envelope is a CBOR map, whose first byte is never '{'. Either
// way the policy must pass the checks the agent applies after a signature verifies.
Result<LoadedPolicy> load_policy(Env& env, const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_input(env.fs, path, kPolicyJsonCap));
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && bytes[first] == '{') {
    TERVAK_ASSIGN_OR_RETURN(auto doc, parse_policy_json(bytes, env.clock.unix_now()),
                            fmt::format("parse {}", path));
    TERVAK_TRY_CTX(core::validate(doc), fmt::format("{} breaks the agent's limits", path));
    return LoadedPolicy{std::move(doc), fmt::format("{}: policy JSON", path)};
  }
  if (bytes.size() > connector::kBundleCapBytes) {
    return fail("{} is over the {}-byte cap", path, connector::kBundleCapBytes);
  }
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto envelope = core::decode_payload(raw);
  if (!envelope) return fail(envelope.error().to_error().context(fmt::format("decode {}", path)));
  auto doc = check_policy_payload(envelope->payload);
  if (!doc) return fail(doc.error().to_error().context(fmt::format("decode {}", path)));
  return LoadedPolicy{std::move(*doc),
                      fmt::format("{}: signed bundle, key {}; signature not checked here", path,
                                  core::hex_id(envelope->key_id))};
}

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
  TERVAK_ASSIGN_OR_RETURN(
      auto policy, cmd.policy ? load_policy(env, *cmd.policy) : policy_in_force_of(env, *cmd.data));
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
  std::optional<core::Sha256> digest;
  std::optional<ident::Identity> identity;
  if (hash) {
    TERVAK_ASSIGN_OR_RETURN(digest, cli::decode_hash(*hash));
  } else if (cmd.file) {
    TERVAK_ASSIGN_OR_RETURN(auto id, ident::identify_resolved(*cmd.file),
                            fmt::format("identify {}", *cmd.file));
    digest = id.sha256;
    identity = std::move(id);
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
                   core::serialized_name(p.default_decision), p.rules.size(), policy.source);
  o << fmt::format("subject   : {} on {}\n", core::quoted(path), core::serialized_name(surface));
  o << fmt::format("  sha256  : {}{}\n", digest ? core::hex_encode(*digest) : "none",
                   identity ? fmt::format(" (of {}, {} bytes, kind {})", *cmd.file, identity->size,
                                          ident::kind_name(identity->kind))
                            : "");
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
