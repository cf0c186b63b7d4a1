// explain: the agent's engine on one subject, with the rules that took part in its verdict.
#include <fmt/format.h>

#include <ostream>
#include <span>

#include "cli/values.h"
#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/signed.h"
#include "ctl/commands.h"
#include "ctl/explain.h"
#include "ctl/input_file.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"
#include "ident/identify.h"

namespace tervak::ctl {

namespace {

struct LoadedPolicy {
  core::PolicyDoc doc;
  std::string source;  // how it was read, for the policy line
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
    return LoadedPolicy{std::move(doc), "policy JSON"};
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
                      fmt::format("signed bundle, key {}; signature not checked here",
                                  core::hex_id(envelope->key_id))};
}

}  // namespace

Result<void> cmd_explain(const Explain& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto policy, load_policy(env, cmd.policy));
  const core::PolicyDoc& p = policy.doc;

  // --hash as eval reads it; --file identified by the agent's own code (links resolved, the
  // whole file hashed, the publisher extracted where the format has one, never verified).
  std::optional<core::Sha256> digest;
  std::optional<ident::Identity> identity;
  if (cmd.hash) {
    TERVAK_ASSIGN_OR_RETURN(digest, cli::decode_hash(*cmd.hash));
  } else if (cmd.file) {
    TERVAK_ASSIGN_OR_RETURN(auto id, ident::identify_resolved(*cmd.file),
                            fmt::format("identify {}", *cmd.file));
    digest = id.sha256;
    identity = std::move(id);
  }

  // The publisher as eval takes it: the one given, verified only when asked; otherwise the
  // identified one, never verified.
  std::optional<std::string> publisher = cmd.publisher;
  const bool verified = cmd.publisher.has_value() && cmd.verified;
  if (!publisher && identity) publisher = identity->publisher;

  core::EvalSubject subject;
  subject.path = cmd.path;
  subject.path_usable = true;  // as eval judges a path given on the command line
  subject.surface = cmd.surface;
  subject.sha256 = digest ? &*digest : nullptr;
  if (publisher) subject.publisher = *publisher;
  subject.publisher_verified = verified;

  TERVAK_ASSIGN_OR_RETURN(auto trace, explain(p, subject));

  std::ostream& o = env.out;
  o << fmt::format("policy    : {} v{} mode={} default={} rules={} ({}: {})\n",
                   core::quoted(p.policy_id), p.version, core::serialized_name(p.mode),
                   core::serialized_name(p.default_decision), p.rules.size(), cmd.policy,
                   policy.source);
  o << fmt::format("subject   : {} on {}\n", core::quoted(cmd.path),
                   core::serialized_name(cmd.surface));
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
  return {};
}

}  // namespace tervak::ctl
