// The cost of `status` on a host whose policy is as large as a bundle may hold (about 4 MiB,
// some 45000 rules), against the floor any command that trusts that policy must pay: decoding
// and verifying the bundle once, measured in the same run on the same bytes. `status` opens the
// state directory, loads the trust keys, takes the cached copy and weighs the inbox (which
// still holds the bundle the cache was made from), then prints; the final line gives the ratio
// of its median to the floor's.
//
// Usage: status_bench [dir] [rounds]
// Files go to `dir` (default: a new directory under the current one), removed at exit.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "agent/bootstrap.h"
#include "agent/status.h"
#include "core/crypto.h"
#include "core/policy_encode.h"
#include "core/signed.h"
#include "platform/diag.h"
#include "support.h"
#include "support/signer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = tervak::agent;
namespace core = tervak::core;
using tervak::bench::die;

constexpr size_t kBundleCap = 4 * 1024 * 1024;

// Hash, path and publisher rules in turn, as many as fit a bundle with some room to spare.
core::PolicyDoc large_policy() {
  core::PolicyDoc doc = tervak::bench::allow_policy(core::Mode::kEnforce, {});
  doc.rules.clear();
  for (int i = 0; i < 45010; ++i) {
    core::Rule r;
    r.id = fmt::format("r{:05}", i);
    r.action = i % 4 == 0 ? core::Decision::kDeny : core::Decision::kAllow;
    switch (i % 3) {
      case 0:
        r.match = core::MatchHash{core::sha256(std::string_view(r.id))};
        break;
      case 1:
        r.match = core::MatchPath{fmt::format("/opt/vendor-{}/bin/tool-{}-*", i % 97, i)};
        break;
      default:
        r.match = core::MatchPublisher{fmt::format("Vendor {} (TEAM{:06})", i, i)};
        break;
    }
    doc.rules.push_back(std::move(r));
  }
  return doc;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename F>
double median_ms(int rounds, F&& work) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return tervak::bench::median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "status-bench");
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 15));
  std::ostringstream quiet;
  tervak::diag::capture_for_test(quiet, "warn");

  const core::PolicyDoc policy = large_policy();
  const auto host = tervak::bench::provision_host(root, policy);
  const std::vector<uint8_t> bundle = read_all(host.inbox + "/policy.tvk");
  if (bundle.size() > kBundleCap)
    die(fmt::format("bundle of {} bytes over the cap", bundle.size()));
  core::TrustAnchors anchors;
  anchors.insert(tervak::testing::TestSigner(7).anchor());

  agent::Common common;
  common.data = host.data;
  common.inbox = host.inbox;
  // The first start adopts the bundle and caches it; every later one finds it in force.
  if (auto ctx = agent::bootstrap(common); !ctx) die(ctx.error().one_line());

  const double floor_ms = median_ms(rounds, [&] {
    auto envelope = core::decode_payload(bundle);
    if (!envelope) die("decode");
    auto verified = core::verify_and_decode_by<core::PolicyDoc>(*envelope, anchors);
    if (!verified || verified->doc.rules.size() != policy.rules.size()) die("verify");
  });
  const double status_ms = median_ms(rounds, [&] {
    auto ctx = agent::bootstrap(common);
    if (!ctx) die(ctx.error().one_line());
    std::ostringstream out;
    agent::print_status(*ctx, out);
  });

  std::printf("bundle: %zu bytes, %zu rules\n", bundle.size(), policy.rules.size());
  std::printf("decode + verify (floor): %.1f ms median of %d\n", floor_ms, rounds);
  std::printf("status: %.1f ms median of %d\n", status_ms, rounds);
  std::printf("status / floor: %.2fx (goal: at most 2x)\n", status_ms / floor_ms);
  std::filesystem::remove_all(root);
  return 0;
}
