// inspect and validate: what a bundle holds, and what the agent would make of it or of a policy
// JSON. Every check is the agent's own code (envelope decoder, verify_and_decode_by, validate),
// so the verdicts and their texts are the agent's.
#include <fmt/format.h>

#include <ostream>
#include <span>

#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/signed.h"
#include "core/text_escape.h"
#include "ctl/commands.h"
#include "ctl/input_file.h"
#include "ctl/output_file.h"
#include "ctl/package_json.h"
#include "ctl/policy_json.h"
#include "ctl/policy_lint.h"
#include "ctl/signing.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

enum class Kind : uint8_t { kPolicy, kUpdate };

std::string_view label(Kind k) { return k == Kind::kPolicy ? "policy" : "agent-update"; }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<core::SignedDocument> decode_bundle(const std::string& path, std::string_view bytes) {
  auto envelope = core::decode_payload(as_bytes(bytes));
  if (!envelope) return fail(envelope.error().to_error().context(fmt::format("decode {}", path)));
  return std::move(*envelope);
}

// The payload read as a document (not verified). The kind is the one asked for; otherwise the
// one the payload decodes as; otherwise the one its file name says ("update.tvk" is an update
// descriptor, anything else a policy).
struct Reading {
  Kind kind = Kind::kPolicy;
  std::optional<core::PolicyDoc> policy;
  std::optional<core::PackageDoc> package;
  std::string error;  // when the payload does not decode as `kind`: the agent's text
};

Reading read_document(KindChoice choice, std::span<const uint8_t> payload,
                      const std::string& path) {
  Reading r;
  std::string policy_error, package_error;
  if (choice != KindChoice::kUpdate) {
    auto p = core::decode_policy(payload);
    if (p) {
      r.policy = std::move(*p);
      return r;
    }
    policy_error = core::CoreError::malformed("decode: " + p.error().message()).display();
  }
  if (choice != KindChoice::kPolicy) {
    auto u = core::decode_package(payload);
    if (u) {
      r.kind = Kind::kUpdate;
      r.package = std::move(*u);
      return r;
    }
    package_error = core::CoreError::malformed("decode: " + u.error().message()).display();
  }
  const bool update = choice == KindChoice::kUpdate ||
                      (choice == KindChoice::kAuto && base_of(path) == "update.tvk");
  r.kind = update ? Kind::kUpdate : Kind::kPolicy;
  r.error = update ? package_error : policy_error;
  return r;
}

// One line that names the document.
std::string summary(const core::PolicyDoc& p) {
  return fmt::format("policy {} v{} mode={} default={} rules={}", core::quoted(p.policy_id),
                     p.version, core::display_name(p.mode), core::display_name(p.default_decision),
                     p.rules.size());
}
std::string summary(const core::PackageDoc& u) {
  return fmt::format("agent-update {} v{} agent={} {}/{}", core::quoted(u.package_id), u.version,
                     core::quoted(u.agent_version), u.platform.os, u.platform.arch);
}

// verify_and_decode_by for the kind: the signing anchor, or the agent's error.
std::expected<core::Anchor, core::CoreError> verify(Kind kind, const core::SignedDocument& envelope,
                                                    const core::TrustAnchors& anchors) {
  if (kind == Kind::kPolicy) {
    TERVAK_ASSIGN_OR_RETURN(auto v, core::verify_and_decode_by<core::PolicyDoc>(envelope, anchors));
    return std::move(v.anchor);
  }
  TERVAK_ASSIGN_OR_RETURN(auto v, core::verify_and_decode_by<core::PackageDoc>(envelope, anchors));
  return std::move(v.anchor);
}

std::string accepted_by(const core::Anchor& anchor) {
  return fmt::format("signed by anchor {} (scope: {})", core::hex_id(anchor.key_id),
                     scope_words(anchor.caps));
}

Result<core::TrustAnchors> load(Env& env, const std::string& trust_dir) {
  if (!env.load_anchors) return fail("no trust-directory loader in this build");
  return env.load_anchors(trust_dir);
}

// The checks of sign-policy on a policy JSON, without a key.
Result<void> validate_json(const Validate& cmd, Env& env, std::string_view text) {
  TERVAK_ASSIGN_OR_RETURN(auto doc, parse_policy_json(text, env.clock.unix_now()),
                          fmt::format("parse {}", cmd.file));
  TERVAK_TRY(sign_policy(SecretKey::generate(), {}, doc));
  TERVAK_TRY(report_lint(lint_policy(doc), env.err, cmd.file, /*refuse_errors=*/true));
  env.out << fmt::format("ok: {}: the agent would accept it once signed by a key allowed {} mode\n",
                         summary(doc), core::display_name(doc.mode));
  return {};
}

Result<void> validate_bundle(const Validate& cmd, Env& env, std::string_view bytes) {
  TERVAK_ASSIGN_OR_RETURN(auto envelope, decode_bundle(cmd.file, bytes));
  const Reading doc = read_document(cmd.kind, envelope.payload, cmd.file);

  std::string signer;
  if (cmd.trust_dir) {
    TERVAK_ASSIGN_OR_RETURN(auto anchors, load(env, *cmd.trust_dir));
    auto anchor = verify(doc.kind, envelope, anchors);
    if (!anchor) return fail(anchor.error().to_error());
    signer = accepted_by(*anchor);
  } else {
    // The checks before the signature that need no anchor, in the agent's order, then the
    // checks after it; only the signature itself and the scope are left unchecked.
    if (envelope.algo != core::kAlgoEd25519) {
      return fail(core::CoreError::unsupported_algo(envelope.algo).to_error());
    }
    if (envelope.signature.size() != 64) return fail(core::CoreError::bad_signature().to_error());
    if (doc.kind == Kind::kPolicy) {
      if (auto checked = check_policy_payload(envelope.payload); !checked) {
        return fail(checked.error().to_error());
      }
    } else if (auto checked = check_package_payload(envelope.payload); !checked) {
      return fail(checked.error().to_error());
    }
    signer = "signature and scope not checked (give --trust-dir)";
  }
  if (doc.policy) {
    TERVAK_TRY(report_lint(lint_policy(*doc.policy), env.err, cmd.file, /*refuse_errors=*/true));
  }
  const std::string what = doc.policy ? summary(*doc.policy) : summary(*doc.package);
  env.out << fmt::format("ok: {}; {}\n", what, signer);
  return {};
}

}  // namespace

Result<void> cmd_inspect(const Inspect& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_input(env.fs, cmd.file, connector::kBundleCapBytes));
  TERVAK_ASSIGN_OR_RETURN(auto envelope, decode_bundle(cmd.file, bytes));
  const Reading doc = read_document(cmd.kind, envelope.payload, cmd.file);

  std::ostream& o = env.out;
  o << fmt::format("file      : {} ({} bytes)\n", cmd.file, bytes.size());
  o << fmt::format("key id    : {}\n", core::hex_id(envelope.key_id));
  o << fmt::format("algorithm : {}{}\n", envelope.algo,
                   envelope.algo == core::kAlgoEd25519 ? " (Ed25519)" : " (unsupported)");
  o << fmt::format("payload   : {} bytes, sha256 {}\n", envelope.payload.size(),
                   core::hex_encode(core::sha256(envelope.payload)));
  o << fmt::format("signature : {} bytes\n", envelope.signature.size());
  o << fmt::format("kind      : {}\n", label(doc.kind));
  if (doc.policy) {
    o << "document  :\n" << policy_to_json(*doc.policy);
  } else if (doc.package) {
    o << "document  :\n" << package_to_json(*doc.package);
  } else {
    o << fmt::format("document  : does not decode: {}\n", doc.error);
  }

  if (!cmd.trust_dir) {
    o << "verdict   : not checked (give --trust-dir DIR to verify as the agent would)\n";
    return {};
  }
  TERVAK_ASSIGN_OR_RETURN(auto anchors, load(env, *cmd.trust_dir));
  auto anchor = verify(doc.kind, envelope, anchors);
  if (!anchor) {
    o << fmt::format("verdict   : REJECTED - {}\n", anchor.error().display());
    return fail(anchor.error().to_error().context(
        fmt::format("the agent would reject {} as a {}", cmd.file, label(doc.kind))));
  }
  o << fmt::format("verdict   : accepted, {}\n", accepted_by(*anchor));
  return {};
}

Result<void> cmd_validate(const Validate& cmd, Env& env) {
  TERVAK_ASSIGN_OR_RETURN(auto bytes, read_input(env.fs, cmd.file, kPolicyJsonCap));
  // A policy JSON is an object; an envelope is a CBOR map, whose first byte is never '{'.
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && bytes[first] == '{') {
    if (cmd.trust_dir) env.err << "note: --trust-dir applies to signed bundles; ignored\n";
    return validate_json(cmd, env, bytes);
  }
  if (bytes.size() > connector::kBundleCapBytes) {
    return fail("{} is over the {}-byte cap", cmd.file, connector::kBundleCapBytes);
  }
  return validate_bundle(cmd, env, bytes);
}

}  // namespace tervak::ctl
