// The evaluation engine on the exec path, each figure next to a reference measured in the same
// run:
//   glob_match/<pattern>/<bytes>  hostile patterns against long paths; `per_byte` must stay flat
//                                 as the path grows. reference/<pattern>/<bytes> is the
//                                 backtracking matcher of the tests on the same input.
//   evaluate/<case>               a 100000-rule policy and an exec subject that matches nothing
//                                 or only the last rule; `per_rule` next to evaluate/floor, a
//                                 loop that only reads each rule's surface and match kind.
// After the runs the ratios (reference / glob_match, evaluate / floor) are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/policy.h"
#include "fastest_reporter.h"
#include "support/glob_reference.h"

namespace tervak::core {
namespace {

struct HostilePattern {
  const char* name;
  std::string pattern;
  std::vector<int64_t> reference_sizes;  // the backtracking matcher is too slow beyond these
};

std::vector<HostilePattern> hostile_patterns() {
  std::string pairs;
  for (int i = 0; i < 30; ++i) pairs += "a?";
  std::string plain_pairs = pairs + pairs;
  return {
      // The suffix already rules the path out; a backtracking matcher finds that out last.
      {"double_stars_suffix", "**a**a**a**a**b", {32, 64}},
      // Nothing outside the middle: the automaton reads the whole path.
      {"double_stars", "**a**a**a**a**b**", {32, 64}},
      {"single_stars", "*a*a*a*a*b*", {32, 64}},
      // 69 elements: a two-word state set.
      {"long_middle", "**a**a**a**" + pairs + "b**", {64}},
      // 123 elements and no star in between: hard for neither matcher, so the reference is
      // merely linear times the pattern length here.
      {"long_plain", "**" + plain_pairs + "b**", {1024, 4096}},
  };
}

constexpr int64_t kPathSizes[] = {64, 1024, 4096, 16384, 65536};

void set_per_byte(benchmark::State& state, size_t bytes) {
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void register_glob_benchmarks() {
  for (const HostilePattern& p : hostile_patterns()) {
    // The engine also runs at the reference's sizes, so that the two can be compared.
    std::set<int64_t> sizes(std::begin(kPathSizes), std::end(kPathSizes));
    sizes.insert(p.reference_sizes.begin(), p.reference_sizes.end());
    for (int64_t size : sizes) {
      std::string name = std::string("glob_match/") + p.name + "/" + std::to_string(size);
      benchmark::RegisterBenchmark(name.c_str(), [pattern = p.pattern, size](benchmark::State& s) {
        const std::string path(static_cast<size_t>(size), 'a');
        for (auto _ : s) {
          bool m = glob_match(pattern, path);
          benchmark::DoNotOptimize(m);
        }
        set_per_byte(s, path.size());
      });
    }
    for (int64_t size : p.reference_sizes) {
      std::string name = std::string("reference/") + p.name + "/" + std::to_string(size);
      benchmark::RegisterBenchmark(name.c_str(), [pattern = p.pattern, size](benchmark::State& s) {
        const std::string path(static_cast<size_t>(size), 'a');
        for (auto _ : s) {
          bool m = testing::reference_glob_match(pattern, path);
          benchmark::DoNotOptimize(m);
        }
        set_per_byte(s, path.size());
      });
    }
  }
}

// A policy shaped like a large real one: most rules are path globs under a handful of common
// roots (several share the subject's /usr/local prefix, some reach the automaton), then hashes
// and publishers, and a few rules for the write surface that an exec subject skips.
// The last rule is a hash rule for files whose digest is kLastRuleHashByte repeated; every
// other hash rule starts with a byte that neither subject digest has.
constexpr std::string_view kSubjectPath = "/usr/local/Cellar/helper/1.2/bin/helper";
constexpr uint8_t kSubjectHashByte = 0x5a;
constexpr uint8_t kLastRuleHashByte = 0xa5;

PolicyDoc large_policy() {
  std::mt19937_64 rng(7);
  PolicyDoc doc;
  doc.policy_id = "bench";
  doc.mode = Mode::kEnforce;
  doc.default_decision = Decision::kAllow;
  doc.rules.reserve(kMaxRules);
  for (size_t i = 0; i < kMaxRules; ++i) {
    const std::string n = std::to_string(i);
    Rule r;
    r.id = "rule-" + n;
    r.action = i % 3 == 0 ? Decision::kDeny : Decision::kAllow;
    r.priority = static_cast<int32_t>(i * 7 % 21) - 10;
    r.surface = Surface::kExec;
    switch (i % 20) {
      case 0:
        r.match = MatchPath{"/usr/local/*/bin/tool" + n};
        break;
      case 1:
        r.match = MatchPath{"/usr/local/*/pkg" + n + "/**"};
        break;
      case 2:
        r.match = MatchPath{"/usr/local/tool" + n + "/bin/**"};
        break;
      case 3:
        r.match = MatchPath{"/opt/vendor" + n + "/*/lib/*.dylib"};
        break;
      case 4:
        r.match = MatchPath{"/Applications/App" + n + ".app/**"};
        break;
      case 5:
        r.match = MatchPath{"/Applications/App" + n + ".app/Contents/MacOS/*"};
        break;
      case 6:
        r.match = MatchPath{"C:\\Program Files\\Vendor" + n + "\\**\\*.exe"};
        break;
      case 7:
        r.match = MatchPath{"/Users/*/Library/App" + n + "/**"};
        break;
      case 8:
        r.match = MatchPath{"/private/tmp/build" + n + "-*"};
        break;
      case 9:
        r.match = MatchPath{"/usr/bin/tool" + n};
        break;
      case 16:
      case 17:
        r.match = MatchPublisher{"Developer ID Application: Vendor " + n + " (TEAM" + n + ")"};
        break;
      case 18:
        r.match = MatchPath{"/Users/*/Downloads/**"};
        r.surface = Surface::kWrite;
        break;
      case 19:
        r.match = MatchAny{};
        r.surface = Surface::kWrite;
        break;
      default: {
        MatchHash h;
        for (auto& b : h.digest) b = static_cast<uint8_t>(rng());
        h.digest[0] = static_cast<uint8_t>(kSubjectHashByte ^ 1);
        r.match = h;
      }
    }
    doc.rules.push_back(std::move(r));
  }
  MatchHash last;
  last.digest.fill(kLastRuleHashByte);
  doc.rules.back().match = last;
  doc.rules.back().surface = Surface::kExec;
  return doc;
}

// Built once, before any benchmark runs, so that the evaluate figures and the floor read the
// same rules laid out in memory the same way, whatever ran before them.
const PolicyDoc& bench_policy() {
  static const PolicyDoc doc = large_policy();
  return doc;
}

void set_per_rule(benchmark::State& state, size_t rules) {
  state.counters["per_rule"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void register_evaluate_benchmarks() {
  for (bool match_last : {false, true}) {
    const char* name = match_last ? "evaluate/matches_last" : "evaluate/matches_nothing";
    benchmark::RegisterBenchmark(name, [match_last](benchmark::State& s) {
      const PolicyDoc& doc = bench_policy();
      Sha256 digest;
      digest.fill(match_last ? kLastRuleHashByte : kSubjectHashByte);
      EvalSubject subject;
      subject.path = kSubjectPath;
      subject.surface = Surface::kExec;
      subject.sha256 = &digest;
      subject.publisher = "Developer ID Application: Helper Maker (HELPER1234)";
      subject.publisher_verified = true;
      Verdict expected = evaluate(doc, subject);
      if ((expected.rule_id.has_value()) != match_last) s.SkipWithError("unexpected verdict");
      for (auto _ : s) {
        Verdict v = evaluate(doc, subject);
        benchmark::DoNotOptimize(v);
      }
      set_per_rule(s, doc.rules.size());
    });
  }
  benchmark::RegisterBenchmark("evaluate/floor", [](benchmark::State& s) {
    const PolicyDoc& doc = bench_policy();
    for (auto _ : s) {
      unsigned sum = 0;
      for (const Rule& r : doc.rules) {
        sum += static_cast<unsigned>(r.surface) + static_cast<unsigned>(r.match.index());
      }
      benchmark::DoNotOptimize(sum);
    }
    set_per_rule(s, doc.rules.size());
  });
}

// The console output, plus the CPU time per iteration of every run so that the ratios can be
// printed once all have finished (the fastest repetition when --benchmark_repetitions asks for
// several; do not combine it with --benchmark_report_aggregates_only, which hides them). Every
// benchmark here reports in the default unit, so the times compare directly.
class RatioReporter : public bench::FastestReporter {
 public:
  RatioReporter() : FastestReporter(Time::kCpu) {}

  void print_ratios() const {
    std::printf("\nratios of CPU time per iteration (fastest repetition):\n");
    for (const HostilePattern& p : hostile_patterns()) {
      for (int64_t size : p.reference_sizes) {
        const std::string tail = std::string(p.name) + "/" + std::to_string(size);
        print_ratio("reference/" + tail, "glob_match/" + tail, tail + ": reference / glob_match");
      }
    }
    print_ratio("evaluate/matches_nothing", "evaluate/floor", "evaluate matching nothing / floor");
    print_ratio("evaluate/matches_last", "evaluate/floor", "evaluate matching last / floor");
  }

 private:
  void print_ratio(const std::string& num, const std::string& den, const std::string& label) const {
    if (auto r = ratio(num, den)) std::printf("  %-50s %12.1f\n", label.c_str(), *r);
  }
};

}  // namespace
}  // namespace tervak::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tervak::core::register_glob_benchmarks();
  tervak::core::register_evaluate_benchmarks();
  tervak::core::bench_policy();
  tervak::core::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
