// The bodies of tervak-ctl's subcommands. Each writes what it reports to `env.out` (warnings to
// `env.err`) and returns an error for the process to print; nothing here exits or touches
// global state, so tests run the commands in-process against a fault-injecting Fs, a fixed
// clock and captured streams.
//
// What every command guarantees: a private key is never printed; an output file is either
// written completely (atomically, see output_file.h) or not at all.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "core/error.h"
#include "core/trust.h"
#include "ctl/cli.h"
#include "ctl/file_standing.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::ctl {

// Loads a trust directory the way the agent does (directory only, never the environment).
using AnchorLoader = std::function<Result<core::TrustAnchors>(const std::string& trust_dir)>;
// The agent's own loader, on the real file system and account database.
AnchorLoader default_anchor_loader();

struct Env {
  platform::Fs& fs;
  platform::Clock& clock;
  std::ostream& out;
  std::ostream& err;
  AnchorLoader load_anchors;
  // The account database, for the names of the users records name.
  platform::Accounts& accounts = platform::real_accounts();
};

// Mode of a private key file; public keys, capability files and bundles are 0644.
inline constexpr mode_t kKeyFileMode = 0600;
inline constexpr mode_t kPublicFileMode = 0644;

Result<void> cmd_keygen(const Keygen& cmd, Env& env);
Result<void> cmd_sign_policy(const SignPolicy& cmd, Env& env);
Result<void> cmd_sign_update(const SignUpdate& cmd, Env& env);
// Exit status 1 (an error) when the agent would reject the bundle.
Result<void> cmd_inspect(const Inspect& cmd, Env& env);
Result<void> cmd_validate(const Validate& cmd, Env& env);
// Reads the spool, the data directory and the files seen only; writes the draft policy (and the
// summary file) or nothing.
Result<void> cmd_learn(const Learn& cmd, Env& env);
// cmd_learn with the files seen looked up under `files` (tests: a temporary tree). Without
// `files.packages`, the package index of `files.root` is built once for the run.
Result<void> learn_under(const Learn& cmd, Env& env, const FsView& files);
// Reads the data directory only; writes the draft policy or nothing.
Result<void> cmd_allow(const Allow& cmd, Env& env);
// Reads the data directory only: no lock, no write, so it runs beside a working agent.
Result<void> cmd_status(const Status& cmd, Env& env);
Result<void> cmd_explain(const Explain& cmd, Env& env);
// Exit status 1 (an error) when the chain does not verify, after the records before the break.
Result<void> cmd_events(const Events& cmd, Env& env);
// Exit status 1 (an error) when the policies differ, after the differences.
Result<void> cmd_diff(const Diff& cmd, Env& env);
// Read the data directory only (its history, its event log); write the draft policy or nothing.
Result<void> cmd_rollback(const Rollback& cmd, Env& env);
Result<void> cmd_prune(const Prune& cmd, Env& env);
// Reads the collector's directory only (learn writes its draft). Exit status 1 (an error) when
// verify finds a host refused, with a gap or silent, after every host was reported.
Result<void> cmd_fleet(const Fleet& cmd, Env& env);

}  // namespace tervak::ctl
