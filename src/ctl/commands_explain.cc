// explain: the agent's engine on one subject, with the rules that took part in its verdict.
#include <fmt/format.h>

#include <ostream>
#include <span>

#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/signed.h"
#include "ctl/commands.h"
#include "ctl/explain.h"
#include "ctl/input_file.h"
#include "ctl/policy_json.h"
#include "ctl/signing.h"

namespace tervak::ctl {

namespace {

struct LoadedPolicy {
  core::PolicyDoc doc;
  std::string source;  // how it was read, for the policy line
};

// A policy JSON is an object; an envelope is a CBOR map, whose first byte is never '{'. Either
// way the policy must pass the checks the agent applies after a signature verifies.
Result<LoadedPolicy> load_policy(Env& env, const std::string& path) {
  auto bytes = read_input(env.fs, path, kPolicyJsonCap);
  if (!bytes) return fail(std::move(bytes.error()));
  const size_t first = bytes->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*bytes)[first] == '{') {
    auto doc = parse_policy_json(*bytes, env.clock.unix_now());
    if (!doc) return fail(std::move(doc.error()).context(fmt::format("parse {}", path)));
    if (auto ok = core::validate(*doc); !ok) {
      return fail(std::move(ok.error()).context(fmt::format("{} breaks the agent's limits", path)));
    }
    return LoadedPolicy{std::move(*doc), "policy JSON"};
  }
  if (bytes->size() > connector::kBundleCapBytes) {
    return fail("{} is over the {}-byte cap", path, connector::kBundleCapBytes);
  }
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes->data()),
                                     bytes->size());
  auto envelope = core::decode_payload(raw);
  if (!envelope) return fail(envelope.error().to_error().context(fmt::format("decode {}", path)));
  auto doc = check_policy_payload(envelope->payload);
  if (!doc) return fail(doc.error().to_error().context(fmt::format("decode {}", path)));
  return LoadedPolicy{std::move(*doc),
                      fmt::format("signed bundle, key {}; signature not checked here",
                                  core::hex_id(envelope->key_id))};
}

// --hash as eval reads it.
Result<core::Sha256> parse_hash(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return fail(Error(fmt::format("invalid character {} at position {}",
                                    core::quoted(std::string_view(&text[i], 1)), i))
                      .context("hash must be hex"));
    }
  }
  if (text.size() % 2 != 0) return fail(Error("odd number of digits").context("hash must be hex"));
  core::Sha256 digest{};
  if (text.size() != 64 || !core::hex_decode(text, digest)) {
    return fail("hash must be 32 bytes (64 hex chars)");
  }
  return digest;
}

// The SHA-256 of a file's contents, read to its end, as the agent's identification hashes it.
Result<core::Sha256> hash_file(Env& env, const std::string& path) {
  auto m = measure_file(env.fs, path);
  if (!m) return fail(std::move(m.error()).context(fmt::format("hash {}", path)));
  return m->sha256;
}

}  // namespace

Result<void> cmd_explain(const Explain& cmd, Env& env) {
  auto policy = load_policy(env, cmd.policy);
  if (!policy) return fail(std::move(policy.error()));
  const core::PolicyDoc& p = policy->doc;

  std::optional<core::Sha256> digest;
  if (cmd.hash) {
    auto d = parse_hash(*cmd.hash);
    if (!d) return fail(std::move(d.error()));
    digest = *d;
  } else if (cmd.file) {
    auto d = hash_file(env, *cmd.file);
    if (!d) return fail(std::move(d.error()));
    digest = *d;
  }

  core::EvalSubject subject;
  subject.path = cmd.path;
  subject.path_usable = true;  // as eval judges a path given on the command line
  subject.surface = cmd.surface;
  subject.sha256 = digest ? &*digest : nullptr;
  if (cmd.publisher) subject.publisher = *cmd.publisher;
  subject.publisher_verified = cmd.publisher.has_value() && cmd.verified;

  auto trace = explain(p, subject);
  if (!trace) return fail(std::move(trace.error()));

  std::ostream& o = env.out;
  o << fmt::format("policy    : {} v{} mode={} default={} rules={} ({}: {})\n",
                   core::quoted(p.policy_id), p.version, core::serialized_name(p.mode),
                   core::serialized_name(p.default_decision), p.rules.size(), cmd.policy,
                   policy->source);
  o << fmt::format("subject   : {} on {}\n", core::quoted(cmd.path),
                   core::serialized_name(cmd.surface));
  o << fmt::format("  sha256  : {}{}\n", digest ? core::hex_encode(*digest) : "none",
                   cmd.file ? fmt::format(" (of {})", *cmd.file) : "");
  o << fmt::format("  publisher: {}\n", cmd.publisher
                                            ? fmt::format("{} ({})", core::quoted(*cmd.publisher),
                                                          cmd.verified ? "verified"
                                                                       : "not verified: "
                                                                         "publisher rules "
                                                                         "do not apply")
                                            : std::string("none"));
  o << format_trace(p, *trace);
  return {};
}

}  // namespace tervak::ctl
