// diff: what changed from one policy to another, each read as the agent reads what it is given.
#include <fmt/format.h>

#include <ostream>

#include "core/engine.h"
#include "ctl/commands.h"
#include "ctl/policy_diff.h"
#include "ctl/policy_file.h"

namespace tervak::ctl {

namespace {

std::string diff_side_words(const LoadedPolicy& p) {
  return fmt::format("{} v{} mode={} default={} rules={} ({})", core::quoted(p.doc.policy_id),
                     p.doc.version, core::serialized_name(p.doc.mode),
                     core::serialized_name(p.doc.default_decision), p.doc.rules.size(), p.source);
}

}  // namespace

Result<void> cmd_diff(const Diff& cmd, Env& env) {
  // Both sides load before anything is printed, so a policy that cannot be read ends the command
  // without a half-written comparison.
  TERVAK_ASSIGN_OR_RETURN(const LoadedPolicy from, load_policy_file(env, cmd.from));
  TERVAK_ASSIGN_OR_RETURN(const LoadedPolicy to, load_policy_file(env, cmd.to));
  const PolicyDiff d = diff_policies(from.doc, to.doc);
  env.out << fmt::format("from      : {}\nto        : {}\n", diff_side_words(from),
                         diff_side_words(to));
  // Policies that differ in nothing but issued_at end here with success, so the same content
  // issued at another time is no change.
  if (d.same()) {
    env.out << "same      : the same header and rules (issued_at is not compared)\n";
    return {};
  }
  env.out << format_diff(d);
  env.out << fmt::format("differ    : {}\n", d.counts());
  // The process prints the returned error itself, so the buffered differences are pushed out
  // first; otherwise the error could appear ahead of them.
  env.out.flush();
  return fail("{} and {} differ: {}", cmd.from, cmd.to, d.counts());
}

}  // namespace tervak::ctl
