// The indexed policy against the linear evaluate, which is the reference: random policies and
// subjects drawn from small pools, so that keys collide, priorities tie, publishers differ only
// in case and path patterns share directories, and every verdict must agree field by field.
#include "core/policy_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/engine.h"
#include "core/text_escape.h"

namespace tervak::core {
namespace {

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  Sha256 digest() {
    Sha256 d{};
    d[0] = static_cast<uint8_t>(below(6));  // few distinct digests: duplicates are common
    // Digests that differ only in their last bytes, so no single word tells them apart.
    d[31] = static_cast<uint8_t>(below(2));
    return d;
  }

  // Publishers from a few stems, in mixed ASCII case, sometimes with a non-ASCII letter in
  // either case or a trailing space: only the ASCII case differences may match.
  std::string publisher() {
    static const std::vector<std::string> stems = {
        "Developer ID: Acme (A1)", "Beta Corp", "b", "", "Caf\xc3\xa9 Ltd", "Caf\xc3\x89 Ltd"};
    std::string s = pick(stems);
    for (char& c : s) {
      if (c >= 'a' && c <= 'z' && chance(30))
        c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z' && chance(30))
        c = static_cast<char>(c + 32);
    }
    if (chance(5)) s += ' ';
    return s;
  }

  // A path: a root (POSIX, drive, UNC or relative), then components joined by either
  // separator, now and then doubled or with a relative segment, which the canonical-path test
  // turns away.
  std::string path() {
    static const std::vector<std::string> roots = {"/", "/", "/", "C:\\", "c:/", "\\\\srv\\sh\\",
                                                   "",  "\\"};
    static const std::vector<std::string> parts = {"usr", "Usr", "bin", "a",  "A",  "tool.exe",
                                                   "x",   "..",  "tmp", "ls", "b.c"};
    std::string s = pick(roots);
    const size_t n = 1 + below(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += chance(70) ? "/" : "\\";
      if (chance(3)) s += "/";
      s += pick(parts);
    }
    if (chance(3)) s += "/";
    return s;
  }

  // A pattern: a path with some components turned into wildcards.
  std::string pattern() {
    static const std::vector<std::string> wild = {"*",     "**", "?",   "a*",
                                                  "*.exe", "?s", "t*l", "**/bin"};
    if (chance(3)) return "";
    if (chance(5)) return pick(wild);
    std::string p = path();
    std::string out;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find_first_of("/\\", start);
      if (end == std::string::npos) end = p.size();
      out += chance(25) ? pick(wild) : p.substr(start, end - start);
      if (end < p.size()) out += p[end];
      start = end + 1;
    }
    return out;
  }

  int32_t priority() {
    if (chance(3)) return chance(50) ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(below(5)) - 2;  // ties are the rule, not the exception
  }

  Surface surface() { return static_cast<Surface>(below(3)); }
  Decision decision() { return chance(50) ? Decision::kAllow : Decision::kDeny; }

  PolicyDoc policy(size_t max_rules) {
    PolicyDoc doc;
    doc.policy_id = "p";
    doc.mode = static_cast<Mode>(below(3));
    doc.default_decision = decision();
    const size_t n = below(max_rules);
    for (size_t i = 0; i < n; ++i) {
      Rule r;
      r.id = "r" + std::to_string(i);
      r.action = decision();
      r.surface = surface();
      r.priority = priority();
      const size_t kind = below(100);
      if (kind < 35) {
        r.match = MatchHash{digest()};
      } else if (kind < 60) {
        r.match = MatchPublisher{publisher()};
      } else if (kind < 93) {
        r.match = MatchPath{pattern()};
      } else {
        r.match = MatchAny{};
      }
      doc.rules.push_back(std::move(r));
    }
    return doc;
  }

 private:
  std::mt19937_64 rng_;
};

std::string describe(const PolicyDoc& doc) {
  std::string s = "default " + std::string(serialized_name(doc.default_decision)) + "\n";
  for (const Rule& r : doc.rules) {
    s += r.id + " " + std::string(serialized_name(r.action)) + " " +
         std::string(serialized_name(r.surface)) + " " + std::to_string(r.priority) + " ";
    if (const auto* h = std::get_if<MatchHash>(&r.match)) s += "hash " + hex_encode(h->digest);
    if (const auto* p = std::get_if<MatchPublisher>(&r.match))
      s += "publisher " + core::quoted(p->publisher);
    if (const auto* p = std::get_if<MatchPath>(&r.match)) s += "path " + core::quoted(p->pattern);
    if (std::holds_alternative<MatchAny>(r.match)) s += "any";
    s += "\n";
  }
  return s;
}

std::string describe(const EvalSubject& s) {
  std::string out = "path " + core::quoted(s.path) + (s.path_usable ? "" : " (unusable)") + " " +
                    std::string(serialized_name(s.surface));
  if (s.sha256 != nullptr) out += " hash " + hex_encode(*s.sha256);
  if (s.publisher) {
    out +=
        " publisher " + core::quoted(*s.publisher) + (s.publisher_verified ? "" : " (unverified)");
  }
  return out;
}

TEST(IndexedPolicy, AgreesWithTheScanOnRandomPolicies) {
  Gen gen(16);
  size_t decided_by_rule = 0;
  size_t checked = 0;
  for (int p = 0; p < 3200; ++p) {
    // Mostly small policies; every tenth large enough to fill its path buckets deeply.
    const PolicyDoc doc = gen.policy(p % 10 == 9 ? 400 : 40);
    const IndexedPolicy indexed(doc);
    for (int k = 0; k < 40; ++k) {
      const std::string path = gen.path();
      const Sha256 digest = gen.digest();
      const std::string publisher = gen.publisher();
      EvalSubject s;
      s.path = path;
      s.path_usable = gen.chance(85);
      s.surface = gen.surface();
      s.sha256 = gen.chance(80) ? &digest : nullptr;
      if (gen.chance(80)) s.publisher = publisher;
      s.publisher_verified = gen.chance(75);

      const Verdict want = evaluate(doc, s);
      const Verdict got = indexed.evaluate(s);
      ++checked;
      if (want.rule_id) ++decided_by_rule;
      if (got != want) {
        ADD_FAILURE() << "policy " << p << " subject " << k << ": " << describe(s) << "\n"
                      << describe(doc) << "want " << display_name(want.reason) << " "
                      << want.rule_id.value_or("-") << ", got " << display_name(got.reason) << " "
                      << got.rule_id.value_or("-");
        return;
      }
    }
  }
  // The pools are meant to make rules decide often; a generator that drifted into defaults
  // everywhere would prove nothing.
  EXPECT_GT(decided_by_rule, checked / 3);
}

// Ties and ranks across the kinds of rule the index keeps apart: the candidates of a digest, a
// publisher, a path bucket and the any rules are weighed against each other as the scan would.
TEST(IndexedPolicy, WeighsCandidatesAcrossKinds) {
  const Sha256 digest = sha256(std::string_view("x"));
  auto rule = [](std::string id, Decision action, Match match, int32_t priority,
                 Surface surface = Surface::kExec) {
    return Rule{std::move(id), action, std::move(match), surface, priority};
  };
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Surface surface;
    std::optional<std::string> want;
  };
  const Decision allow = Decision::kAllow;
  const Decision deny = Decision::kDeny;
  const std::vector<Case> cases = {
      {"earlier path beats later hash on a tie",
       {rule("p", allow, MatchPath{"/usr/bin/*"}, 1), rule("h", allow, MatchHash{digest}, 1)},
       Surface::kExec,
       "p"},
      {"higher hash beats earlier path",
       {rule("p", allow, MatchPath{"/usr/**"}, 1), rule("h", allow, MatchHash{digest}, 2)},
       Surface::kExec,
       "h"},
      {"low deny by publisher beats high allow by hash",
       {rule("h", allow, MatchHash{digest}, 100), rule("pub", deny, MatchPublisher{"ACME"}, -100)},
       Surface::kExec,
       "pub"},
      {"any rule ties with a later catch-all path",
       {rule("any", deny, MatchAny{}, 0), rule("p", deny, MatchPath{"**"}, 0)},
       Surface::kExec,
       "any"},
      {"a both-surface rule serves an exec subject",
       {rule("w", deny, MatchHash{digest}, 5, Surface::kWrite),
        rule("b", deny, MatchHash{digest}, 1, Surface::kBoth)},
       Surface::kExec,
       "b"},
      {"a subject of surface both sees only both-surface rules",
       {rule("e", deny, MatchAny{}, 9, Surface::kExec),
        rule("b", allow, MatchPath{"/USR/bin/ls"}, 0, Surface::kBoth)},
       Surface::kBoth,
       std::nullopt},
      {"a deny in a shallower bucket beats an allow in a deeper one",
       {rule("deep", allow, MatchPath{"/usr/bin/ls"}, 50),
        rule("top", deny, MatchPath{"/*/bin/ls"}, 0)},
       Surface::kExec,
       "top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyDoc doc;
    doc.rules = c.rules;
    EvalSubject s;
    s.path = "/usr/bin/ls";
    s.surface = c.surface;
    s.sha256 = &digest;
    s.publisher = "acme";
    s.publisher_verified = true;
    const Verdict want = evaluate(doc, s);
    EXPECT_EQ(want.rule_id, c.want);  // the case says what it claims
    EXPECT_EQ(IndexedPolicy(doc).evaluate(s), want);
  }
}

// The index refers to rules by position, so a copy outlives its original.
TEST(IndexedPolicy, CopyOutlivesItsOriginal) {
  PolicyDoc doc;
  doc.rules.push_back(
      Rule{"deny-ls", Decision::kDeny, MatchPath{"/usr/bin/l?"}, Surface::kExec, 0});
  std::optional<IndexedPolicy> original(std::in_place, doc);
  const IndexedPolicy copy = *original;
  original.reset();
  EvalSubject s;
  s.path = "/usr/bin/ls";
  EXPECT_EQ(evaluate(copy, s).rule_id, "deny-ls");
  EXPECT_EQ(copy.doc(), doc);
}

}  // namespace
}  // namespace tervak::core
