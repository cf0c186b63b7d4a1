// What the benchmark programs share: failing loudly, a work directory, medians, the
// durable-append floor, the `openssl dgst -sha256` reference, child processes with their resource
// use, and a host provisioned with a trust key and a signed policy.
//
// Every figure a benchmark prints is set against a reference measured in the same run, so the
// references live here once and every benchmark measures them the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/policy.h"

namespace tervak::bench {

// Prints "<program>: <what>" on standard error and exits with status 1.
[[noreturn]] void die(const std::string& what);

// The directory a benchmark works in: argv[1] when given (created if missing), otherwise a new
// directory "<name>-XXXXXX" under the current one. Absolute either way.
std::string work_dir(int argc, char** argv, std::string_view name);

// The numeric argument argv[i], or `fallback` when it is absent.
long long arg_or(int argc, char** argv, int i, long long fallback);

double median(std::vector<double> v);
// The value below which `p` (0..1) of the samples lie (nearest rank).
double percentile(std::vector<double> v, double p);

// Writes `text` to a new file (truncating an old one) with `mode`; dies on failure.
void put(const std::string& path, const std::string& text, mode_t mode = 0600);

// An enforcement verdict about the size of a real one (~400 bytes), distinct per `n`.
std::string event_text(uint64_t n);

// The durable-append floor: `n` times write + fdatasync of `line` into a fresh append-only file
// at `path` (removed afterwards). Lines per second.
double append_floor(const std::string& path, const std::string& line, int n);

// How a child process ended and what it used.
struct ChildRun {
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user and system time of the child
  long peak_kib = 0;       // peak resident size
  int status = -1;         // exit status, -1 when it did not exit normally
};

// Runs `work` in a forked child whose exit status is what `work` returns.
ChildRun in_child(const std::function<int()>& work);

// `openssl dgst -sha256` over `files` (in batches of at most 2000 names, output discarded): the
// reference for anything that reads and hashes every byte. The batches' times and CPU are
// added up, their peaks and first failing status kept.
ChildRun openssl_dgst(const std::vector<std::string>& files);

// The program a benchmark runs: the environment variable `env` when set, otherwise `beside`,
// relative to the directory of this benchmark's own executable. Dies when it is not executable.
std::string program(const char* env, const char* beside);

// Runs `args` (args[0] the program's path) in a child with its standard output discarded.
ChildRun run_quiet(const std::vector<std::string>& args);

// Starts `path` with no arguments; dies when it cannot.
pid_t spawn(const std::string& path);
// Milliseconds of one fork + exec + wait of `path`, which must exit 0 (dies otherwise).
double start_ms(const std::string& path);

// A data directory and an inbox for the agent.
struct Host {
  std::string data;
  std::string inbox;
};

// The policy "bench" v1 under `mode`, denying by default, with one allow rule per (id, match).
core::PolicyDoc allow_policy(core::Mode mode,
                             const std::vector<std::pair<std::string, core::Match>>& allows);

// Creates "<root>/data" (with the operator key of the test signer as the trust anchor) and
// "<root>/inbox" holding `policy` signed by that key as "policy.tvk".
Host provision_host(const std::string& root, const core::PolicyDoc& policy);

}  // namespace tervak::bench
