// Decoding and verifying a large signed policy (about 1 MiB of payload, thousands of rules),
// against the floor that Ed25519 verification cannot beat: one SHA-512 pass over the same bytes,
// measured in the same run. The final line gives the ratio of the two CPU times (CPU rather
// than wall time, so that other load on a shared machine weighs less).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/policy_decode.h"
#include "core/policy_encode.h"
#include "core/signed.h"
#include "support/signer.h"

namespace tervak::core {
namespace {

// Five timed loops share one lazily built fixture: a synthetic signed policy, its encoded payload
// and the keys that may vouch for it. Two loops hash the payload, one runs the whole path from
// envelope bytes to a decoded document, and two run signature checking and decoding alone, which
// shows where the time of the full path goes. The reporter collects one CPU time per benchmark as
// results arrive and divides two of them at the end.
constexpr size_t kTargetPayloadBytes = 1 << 20;

struct Fixture {
  std::vector<uint8_t> envelope_bytes;  // as a policy.tvk file holds it
  std::vector<uint8_t> payload;
  TrustAnchors anchors;
  size_t rules = 0;
};

// A realistic mix: path globs, publishers and hashes of varying lengths.
const Fixture& fixture() {
  // Built on the first call and kept for the process. Each benchmark calls this before its timing
  // loop, so building and signing never count towards a figure.
  static const Fixture f = [] {
    PolicyDoc doc;
    doc.policy_id = "bench-baseline";
    doc.version = 42;
    doc.issued_at = 1700000000;
    doc.not_after = 1900000000;
    doc.mode = Mode::kEnforce;
    doc.default_decision = Decision::kDeny;
    size_t approx = 0;
    // The loop stops on an estimate, not on encoded bytes: 8886 rules give 1048548, just under
    // 1048576, so it ends with 8887 rules. Changing the rule texts below makes the 118 stale and
    // shifts the real payload size.
    for (int i = 0; approx < kTargetPayloadBytes; ++i) {
      Rule r;
      r.id = fmt::format("rule-{:06}", i);
      r.action = i % 3 == 0 ? Decision::kDeny : Decision::kAllow;
      r.surface = i % 5 == 0 ? Surface::kBoth : Surface::kExec;
      r.priority = i % 7 - 3;
      switch (i % 3) {
        case 0:
          r.match = MatchPath{
              fmt::format("/opt/vendor-{}/releases/v{}/bin/**/tool-{}-*.bin", i % 97, i, i * 31)};
          break;
        case 1:
          r.match = MatchPublisher{fmt::format(
              "Developer ID Application: Example Software Vendor {} (TEAM{:06})", i, i)};
          break;
        default:
          r.match = MatchHash{sha256(std::string_view(r.id))};
          break;
      }
      doc.rules.push_back(std::move(r));
      approx = doc.rules.size() * 118;  // the average encoded size of these rules
    }
    Fixture out;
    out.payload = encode_policy(doc);
    testing::TestSigner signer(11);
    out.envelope_bytes = testing::signed_policy_envelope(doc, signer);
    // A second anchor that did not sign, so the set holds more than the matching key.
    out.anchors.insert(testing::TestSigner(12).anchor());
    out.anchors.insert(signer.anchor());
    out.rules = doc.rules.size();
    return out;
  }();
  return f;
}

void BM_Sha512Reference(benchmark::State& state) {
  const Fixture& f = fixture();
  // sodium_init returns a negative value only on failure; 1 means it was already initialised. An
  // error set before the loop keeps the loop from running.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  unsigned char out[crypto_hash_sha512_BYTES];
  for (auto _ : state) {
    crypto_hash_sha512(out, f.payload.data(), f.payload.size());
    benchmark::DoNotOptimize(out);
  }
  // The rate counts payload bytes, not envelope bytes, in every benchmark here, so the MB/s
  // figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
  state.SetLabel("libsodium, the verifier's own hash");
}

void BM_Sha512OpenSsl(benchmark::State& state) {
  const Fixture& f = fixture();
  unsigned char out[SHA512_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA512(f.payload.data(), f.payload.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
  state.SetLabel("OpenSSL, for comparison");
}

void BM_DecodeAndVerifyPolicy(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto envelope = decode_payload(f.envelope_bytes);
    if (!envelope) state.SkipWithError(envelope.error().display().c_str());
    auto verified = verify_and_decode_by<PolicyDoc>(*envelope, f.anchors);
    if (!verified) state.SkipWithError(verified.error().display().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
  state.SetLabel(fmt::format("{} rules, {} payload bytes", f.rules, f.payload.size()));
}

void BM_VerifySignatureOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  // Decoded once outside the loop, so only the signature check is timed.
  auto envelope = decode_payload(f.envelope_bytes);
  for (auto _ : state) {
    auto anchor = verify_signature(*envelope, f.anchors, Schema<PolicyDoc>::kDomain);
    if (!anchor) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(anchor);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

void BM_DecodePolicyOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Takes the bare payload, so neither the envelope nor the signature adds to this time.
    auto doc = decode_policy(f.payload);
    if (!doc) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

BENCHMARK(BM_Sha512Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha512OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndVerifyPolicy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifySignatureOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodePolicyOnly)->Unit(benchmark::kMicrosecond);

// Prints the console table, then the ratio of decode-and-verify time to the SHA-512 reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called as results come in, not once at the end, so times are gathered in seconds_ until
  // Finalize.
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the median when repetitions are aggregated, else the run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // With repetitions the single runs are passed over and only their median is stored; without
      // them there is no median and the one run counts.
      if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
        // Despite the map's name, the value is in the run's own time unit. The ratio holds because
        // both benchmarks are registered in microseconds: 9000 over 4000 gives 2.25x.
        seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ref = seconds_.find("BM_Sha512Reference");
    auto full = seconds_.find("BM_DecodeAndVerifyPolicy");
    // A filter or a failed run can leave either entry out; then no ratio is printed.
    if (ref != seconds_.end() && full != seconds_.end() && ref->second > 0) {
      std::printf("decode+verify takes %.2fx the SHA-512 reference pass (goal: at most 3x)\n",
                  full->second / ref->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace tervak::core

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so whatever remains is reported as unrecognized
  // and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tervak::core::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
