// The indexed policy next to the linear scan it replaces, in the same run:
//   evaluate/mixed/{linear,indexed}  a 100000-rule policy of 90% hash, 9% publisher and 1% path
//                                    rules; each iteration judges one subject from a fixed set
//                                    (a quarter allowed by hash, a quarter by publisher, a
//                                    quarter denied by path, a quarter matching nothing).
//   evaluate/paths/{linear,indexed}  a 100000-rule policy of path rules only, the same subjects.
//   build/{decode,index}             decoding the mixed policy's CBOR payload, and building the
//                                    index over the decoded document.
// After the runs the ratios (linear / indexed, index / decode) are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/policy.h"
#include "core/policy_decode.h"
#include "core/policy_encode.h"
#include "core/policy_index.h"
#include "fastest_reporter.h"

namespace tervak::core {
namespace {

constexpr size_t kRules = kMaxRules;

Sha256 random_digest(std::mt19937_64& rng) {
  Sha256 d;
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

std::string publisher_text(size_t n) {
  return "Developer ID Application: Vendor " + std::to_string(n) + " (TEAM" + std::to_string(n) +
         ")";
}

// Path patterns under the roots a real policy names, several sharing a directory.
std::string path_pattern(size_t n) {
  const std::string s = std::to_string(n);
  switch (n % 10) {
    case 0:
      return "/usr/local/*/bin/tool" + s;
    case 1:
      return "/usr/local/Cellar/pkg" + s + "/**";
    case 2:
      return "/usr/local/tool" + s + "/bin/**";
    case 3:
      return "/opt/vendor" + s + "/*/lib/*.so";
    case 4:
      return "/Applications/App" + s + ".app/**";
    case 5:
      return "/Applications/App" + s + ".app/Contents/MacOS/*";
    case 6:
      return "C:\\Program Files\\Vendor" + s + "\\**\\*.exe";
    case 7:
      return "/Users/*/Library/App" + s + "/**";
    case 8:
      return "/private/tmp/build" + s + "-*";
    default:
      return "/usr/bin/tool" + s;
  }
}

struct Fixture {
  PolicyDoc mixed;
  PolicyDoc paths;
  std::vector<uint8_t> mixed_cbor;
  std::vector<Sha256> digests;  // one per subject
  std::vector<std::string> publishers;
  std::vector<std::string> subject_paths;
  std::vector<EvalSubject> subjects;
};

PolicyDoc policy_of(std::vector<Rule> rules) {
  PolicyDoc doc;
  doc.policy_id = "bench";
  doc.mode = Mode::kEnforce;
  doc.default_decision = Decision::kDeny;
  doc.rules = std::move(rules);
  return doc;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::mt19937_64 rng(16);
    std::vector<Sha256> rule_digests;
    std::vector<Rule> mixed;
    std::vector<Rule> paths;
    for (size_t i = 0; i < kRules; ++i) {
      Rule r;
      r.id = "rule-" + std::to_string(i);
      r.surface = Surface::kExec;
      r.priority = static_cast<int32_t>(i % 5);
      r.action = Decision::kAllow;
      const size_t k = i % 100;
      if (k < 90) {
        rule_digests.push_back(random_digest(rng));
        r.match = MatchHash{rule_digests.back()};
      } else if (k < 99) {
        r.match = MatchPublisher{publisher_text(i)};
      } else {
        r.match = MatchPath{path_pattern(i)};
        r.action = Decision::kDeny;
      }
      mixed.push_back(r);
      r.match = MatchPath{path_pattern(i)};
      r.action = i % 3 == 0 ? Decision::kDeny : Decision::kAllow;
      paths.push_back(std::move(r));
    }
    f.mixed = policy_of(std::move(mixed));
    f.paths = policy_of(std::move(paths));
    f.mixed_cbor = encode_policy(f.mixed);

    constexpr size_t kSubjects = 256;
    for (size_t i = 0; i < kSubjects; ++i) {
      const size_t n = rng() % kRules;
      switch (i % 4) {
        case 0:  // allowed by hash
          f.digests.push_back(rule_digests[n % rule_digests.size()]);
          f.publishers.push_back(publisher_text(kRules + i));
          f.subject_paths.push_back("/usr/local/Cellar/helper/1.2/bin/helper" + std::to_string(i));
          break;
        case 1:  // allowed by publisher (in another case than the rule's)
          f.digests.push_back(random_digest(rng));
          f.publishers.push_back(publisher_text(n / 100 * 100 + 90));
          std::transform(f.publishers.back().begin(), f.publishers.back().end(),
                         f.publishers.back().begin(), ::toupper);
          f.subject_paths.push_back("/Applications/Helper" + std::to_string(i) +
                                    ".app/Contents/MacOS/Helper");
          break;
        case 2:  // denied by a path rule of the mixed policy
          f.digests.push_back(random_digest(rng));
          f.publishers.push_back(publisher_text(kRules + i));
          f.subject_paths.push_back("/usr/bin/tool" + std::to_string(n / 100 * 100 + 99));
          break;
        default:  // nothing matches
          f.digests.push_back(random_digest(rng));
          f.publishers.push_back(publisher_text(kRules + i));
          f.subject_paths.push_back("/home/user" + std::to_string(i) + "/bin/build/out/a.out");
      }
    }
    for (size_t i = 0; i < kSubjects; ++i) {
      EvalSubject s;
      s.path = f.subject_paths[i];
      s.surface = Surface::kExec;
      s.sha256 = &f.digests[i];
      s.publisher = f.publishers[i];
      s.publisher_verified = true;
      f.subjects.push_back(s);
    }
    return f;
  }();
  return f;
}

template <typename Judge>
void judge_all(benchmark::State& state, const PolicyDoc& doc, Judge judge) {
  const Fixture& f = fixture();
  for (const EvalSubject& s : f.subjects) {
    if (judge(s) != evaluate(doc, s)) {
      state.SkipWithError("the index disagrees with the scan");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    Verdict v = judge(f.subjects[i]);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % f.subjects.size();
  }
}

void register_benchmarks() {
  for (const char* which : {"mixed", "paths"}) {
    const bool mixed = std::string_view(which) == "mixed";
    benchmark::RegisterBenchmark(
        (std::string("evaluate/") + which + "/linear").c_str(), [mixed](benchmark::State& s) {
          const PolicyDoc& doc = mixed ? fixture().mixed : fixture().paths;
          judge_all(s, doc, [&](const EvalSubject& subject) { return evaluate(doc, subject); });
        });
    benchmark::RegisterBenchmark(
        (std::string("evaluate/") + which + "/indexed").c_str(), [mixed](benchmark::State& s) {
          const PolicyDoc& doc = mixed ? fixture().mixed : fixture().paths;
          const IndexedPolicy indexed(doc);
          judge_all(s, doc, [&](const EvalSubject& subject) { return indexed.evaluate(subject); });
        });
  }
  benchmark::RegisterBenchmark("build/decode", [](benchmark::State& s) {
    for (auto _ : s) {
      auto doc = decode_policy(fixture().mixed_cbor);
      if (!doc) s.SkipWithError("decode failed");
      benchmark::DoNotOptimize(doc);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("build/index", [](benchmark::State& s) {
    for (auto _ : s) {
      s.PauseTiming();
      PolicyDoc doc = fixture().mixed;  // the copy is not part of the build
      s.ResumeTiming();
      IndexedPolicy indexed(std::move(doc));
      benchmark::DoNotOptimize(indexed);
      s.PauseTiming();
      { IndexedPolicy gone(std::move(indexed)); }  // nor is the release
      s.ResumeTiming();
    }
  })->Unit(benchmark::kMillisecond);
}

// The console output, plus the CPU time of every run, so that the ratios can be printed once
// all have finished (the fastest repetition when --benchmark_repetitions asks for several).
class RatioReporter : public bench::FastestReporter {
 public:
  RatioReporter() : FastestReporter(Time::kCpu) {}

  void print_ratios() const {
    std::printf("\nratios of CPU time (fastest repetition):\n");
    print_ratio("evaluate/mixed/linear", "evaluate/mixed/indexed", "mixed: linear / indexed");
    print_ratio("evaluate/paths/linear", "evaluate/paths/indexed", "paths: linear / indexed");
    print_ratio("build/index", "build/decode", "build: index / decode");
  }

 private:
  void print_ratio(const std::string& num, const std::string& den, const std::string& label) const {
    if (auto r = ratio(num, den)) std::printf("  %-28s %10.2f\n", label.c_str(), *r);
  }
};

}  // namespace
}  // namespace tervak::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tervak::core::register_benchmarks();
  tervak::core::fixture();
  tervak::core::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
