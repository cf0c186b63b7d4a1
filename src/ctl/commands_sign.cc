// sign-policy and sign-update: build the document, prove the agent accepts it, write the bundle.
#include <fmt/format.h>

#include <limits>
#include <ostream>

#include "core/crypto.h"
#include "core/package.h"
#include "core/text_escape.h"
#include "ctl/commands.h"
#include "ctl/input_file.h"
#include "ctl/key_file.h"
#include "ctl/output_file.h"
#include "ctl/policy_json.h"
#include "ctl/policy_lint.h"
#include "ctl/signing.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

// The signing key and the scope it will have where keygen laid it out.
struct Signer {
  SecretKey key;
  std::optional<KeyScope> scope;

  const core::AnchorCaps& caps() const {
    static const core::AnchorCaps kUnrestricted;
    return scope ? scope->caps : kUnrestricted;
  }
  std::string describe() const {
    std::string out = fmt::format("key {}", core::hex_id(key.key_id()));
    if (scope)
      out += fmt::format(", scope ({}) from {}", scope_words(scope->caps), scope->caps_path);
    return out;
  }
};

Result<Signer> load_signer(Env& env, const std::string& key_path) {
  TERVAK_ASSIGN_OR_RETURN(auto key, read_key_file(key_path, env.fs));
  TERVAK_ASSIGN_OR_RETURN(auto scope, scope_beside(env.fs, key_path));
  return Signer{std::move(key), std::move(scope)};
}

// Refuses an output path that names one of the inputs: a mistyped --out must not replace the
// private key or the policy it was asked to sign.
Result<void> refuse_overwriting_inputs(Env& env, const std::string& out,
                                       std::initializer_list<const std::string*> inputs) {
  auto out_st = env.fs.stat(out);
  if (!out_st) return {};  // absent (or unreachable, which the write will report)
  for (const std::string* in : inputs) {
    auto in_st = env.fs.stat(*in);
    if (in_st && in_st->st_dev == out_st->st_dev && in_st->st_ino == out_st->st_ino) {
      return fail(ErrorKind::kInvalidInput, "--out {} is the input {}; refusing to overwrite it",
                  out, *in);
    }
  }
  return {};
}

Result<void> write_bundle(Env& env, const std::string& out, const std::vector<uint8_t>& bundle) {
  return write_output(env.fs, out, bundle, kPublicFileMode, Replace::kAllowed);
}

}  // namespace

Result<void> cmd_sign_policy(const SignPolicy& cmd, Env& env) {
  TERVAK_TRY(refuse_overwriting_inputs(env, cmd.out, {&cmd.key, &cmd.in}));
  TERVAK_ASSIGN_OR_RETURN(auto signer, load_signer(env, cmd.key));
  TERVAK_ASSIGN_OR_RETURN(auto text, read_input(env.fs, cmd.in, kPolicyJsonCap));
  const int64_t now = env.clock.unix_now();
  bool issued_now = false;
  TERVAK_ASSIGN_OR_RETURN(auto doc, parse_policy_json(text, now, &issued_now),
                          fmt::format("parse {}", cmd.in));
  // The version the operator asks for on the command line, so that a JSON kept under version
  // control need not be edited for every release.
  const uint64_t written_version = doc.version;
  if (cmd.bump) {
    if (doc.version == std::numeric_limits<uint64_t>::max()) {
      return fail(ErrorKind::kInvalidInput,
                  "{} is at the highest version; --bump cannot raise it (give --version)", cmd.in);
    }
    ++doc.version;
  } else if (cmd.version) {
    doc.version = *cmd.version;
  }
  if (doc.not_after && *doc.not_after < now) {
    // The agent adopts it all the same, and warns on every refresh that it has expired.
    env.err << fmt::format("warning: not_after {} is already past (now {})\n", *doc.not_after, now);
  }

  // The agent's verdict on exactly these bytes; its refusal is the tool's, word for word.
  TERVAK_ASSIGN_OR_RETURN(auto bundle, sign_policy(signer.key, signer.caps(), doc));
  // What validate would point out is said here too. A warning is advice on a policy the agent
  // accepts; what validate calls an error (a rule the agent can never match) is refused, unless
  // the operator insists.
  TERVAK_TRY_CTX(report_lint(lint_policy(doc), env.err, cmd.in, /*refuse_errors=*/!cmd.force),
                 "refusing to sign what validate calls an error (--force signs it all the same); "
                 "nothing written");
  TERVAK_TRY(write_bundle(env, cmd.out, bundle));

  env.out << fmt::format("signed policy {} v{} (mode {}, default {}, {} rules) with {}\n",
                         core::quoted(doc.policy_id), doc.version, core::display_name(doc.mode),
                         core::display_name(doc.default_decision), doc.rules.size(),
                         signer.describe());
  if (issued_now) env.out << fmt::format("issued_at {} (now: not given in {})\n", now, cmd.in);
  if (doc.version != written_version || cmd.version) {
    env.out << fmt::format("version {} ({}; {} has {})\n", doc.version,
                           cmd.bump ? "--bump" : "--version", cmd.in, written_version);
  }
  env.out << fmt::format("wrote {} ({} bytes)\n", cmd.out, bundle.size());
  return {};
}

Result<void> cmd_sign_update(const SignUpdate& cmd, Env& env) {
  TERVAK_TRY(refuse_overwriting_inputs(env, cmd.out, {&cmd.key, &cmd.artifact}));
  TERVAK_ASSIGN_OR_RETURN(auto signer, load_signer(env, cmd.key));
  TERVAK_ASSIGN_OR_RETURN(auto measured, measure_file(env.fs, cmd.artifact));

  core::PackageDoc doc;
  doc.schema = 1;
  doc.package_id = cmd.package_id;
  doc.version = cmd.version;
  doc.agent_version = cmd.agent_version;
  doc.platform = core::Platform{cmd.os, cmd.arch};
  doc.artifact_sha256 = measured.sha256;
  doc.artifact_bytes = measured.size;
  doc.min_installed_version = cmd.min_installed_version;
  doc.not_before = cmd.not_before;
  doc.not_after = cmd.not_after;
  if (doc.not_before && doc.not_after && *doc.not_before > *doc.not_after) {
    env.err << fmt::format(
        "warning: --not-before {} is after --not-after {}; stage-update will refuse this "
        "descriptor at any time\n",
        *doc.not_before, *doc.not_after);
  }

  TERVAK_ASSIGN_OR_RETURN(auto bundle, sign_package(signer.key, signer.caps(), doc));
  TERVAK_TRY(write_bundle(env, cmd.out, bundle));

  env.out << fmt::format("signed agent-update {} v{} agent={} {}/{} with {}\n",
                         core::quoted(doc.package_id), doc.version, core::quoted(doc.agent_version),
                         doc.platform.os, doc.platform.arch, signer.describe());
  env.out << fmt::format("artifact {}: {} bytes, sha256 {}\n", cmd.artifact, doc.artifact_bytes,
                         core::hex_encode(doc.artifact_sha256));
  env.out << fmt::format("wrote {} ({} bytes)\n", cmd.out, bundle.size());
  return {};
}

}  // namespace tervak::ctl
