// The agent's side of the kernel hook, through a fake of the hook's maps: what each report is
// recorded as and what the allowed map holds afterwards, under each mode; the map following a
// new policy and a rewritten file; the hook's mode following the run.
#include "enforce/native_code.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "eventlog/event_log.h"
#include "support/fanotify_marks_model.h"
#include "support/native_code_maps_fake.h"
#include "support/temp_dir.h"

namespace tervak::enforce {
namespace {

using testing::FakeMaps;
using testing::TempDir;
using testing::write_file;

core::Sha256 body_sha(const std::string& text) {
  return core::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

core::Rule body_rule(const std::string& id, core::Decision action, const std::string& body) {
  core::Rule r;
  r.id = id;
  r.action = action;
  r.match = core::MatchHash{body_sha(body)};
  return r;
}

constexpr char kAllowedBody[] =
    "\x7f"
    "ELF allowed library";
constexpr char kDeniedBody[] =
    "\x7f"
    "ELF denied library";
constexpr char kUnknownBody[] =
    "\x7f"
    "ELF library nobody named";

core::PolicyDoc policy_of(core::Mode mode, std::vector<core::Rule> rules, uint64_t version = 3) {
  core::PolicyDoc p;
  p.policy_id = "baseline";
  p.version = version;
  p.mode = mode;
  p.default_decision = core::Decision::kDeny;
  p.rules = std::move(rules);
  return p;
}

std::vector<core::Rule> both_rules() {
  return {body_rule("lib-ok", core::Decision::kAllow, kAllowedBody),
          body_rule("lib-bad", core::Decision::kDeny, kDeniedBody)};
}

// One run: an enforcement over a fresh log, the judgement over the fake maps.
struct NativeRun {
  void start(core::Mode mode = core::Mode::kEnforce, bool observe = false) {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    auto log = eventlog::open_log(data_, {}, 0);
    ASSERT_TRUE(log) << log.error().one_line();
    EnforceOptions options;
    options.observe = observe;
    options.own_pid = ::getpid();
    state_ = std::make_unique<Enforcement>(policy_of(mode, both_rules()), std::move(*log), 0,
                                           store_, options);
    native_ = std::make_unique<NativeCode>(*state_, maps_);
    native_->follow();
  }

  // What the hook would report for `path` as it is now.
  static hook::Report report_of(const std::string& path, bool refused = true) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    hook::Report r;
    r.file = hook::key_of(st);
    r.stamp = hook::stamp_of(st);
    r.pid = 4242;
    r.uid = 65534;
    r.refused = refused;
    r.path = path;
    return r;
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    struct stat st {};
    if (::stat((data_ + "/events.log").c_str(), &st) != 0) return out;
    std::istringstream in(testing::read_file(data_ + "/events.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("event")) out.push_back(j["event"]);
    }
    return out;
  }

  void swap_in(core::PolicyDoc p) {
    std::shared_ptr<const core::IndexedPolicy> fresh =
        std::make_shared<const core::IndexedPolicy>(std::move(p));
    std::shared_ptr<const ident::PackageIndex> same;
    ASSERT_TRUE(state_->adopt(fresh, same));
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string lib_ = tmp_ / "mine.so";
  GuardedStore store_;
  FakeMaps maps_;
  std::unique_ptr<Enforcement> state_;
  std::unique_ptr<NativeCode> native_;
};

class NativeCodeTest : public ::testing::Test, protected NativeRun {};

// Each kind of report, in each mode: the record and whether the file is allowed from now on.
TEST(NativeCodeReports, RecordAndMapTable) {
  using Run = NativeRun;
  struct Case {
    const char* name;
    core::Mode mode;
    bool observe;
    const char* body;
    // Changes the report or the file after the report was made.
    std::function<void(hook::Report&, const std::string& lib)> tweak;
    std::string decision;
    std::string reason;
    bool enforced;
    std::string token;
    bool hashed;  // the record carries the file's digest
    bool in_map;
  };
  const auto none = [](hook::Report&, const std::string&) {};
  const Case cases[] = {
      {"allowed by hash: refused now, allowed from the next mapping on", core::Mode::kEnforce,
       false, kAllowedBody, none, "deny", "default_deny", true, "mapped", true, true},
      {"denied by hash", core::Mode::kEnforce, false, kDeniedBody, none, "deny", "deny_rule", true,
       "mapped", true, false},
      {"unknown: the default denies", core::Mode::kEnforce, false, kUnknownBody, none, "deny",
       "default_deny", true, "mapped", true, false},
      {"--observe: a would-deny", core::Mode::kEnforce, true, kDeniedBody,
       [](hook::Report& r, const std::string&) { r.refused = false; }, "deny", "deny_rule", false,
       "mapped", true, false},
      {"--observe: allowed", core::Mode::kEnforce, true, kAllowedBody,
       [](hook::Report& r, const std::string&) { r.refused = false; }, "allow", "allow_rule", false,
       "mapped", true, true},
      {"audit mode: a would-deny", core::Mode::kAudit, false, kDeniedBody,
       [](hook::Report& r, const std::string&) { r.refused = false; }, "deny", "deny_rule", false,
       "mapped", true, false},
      {"an unmarked file system: nothing read", core::Mode::kEnforce, false, kAllowedBody,
       [](hook::Report& r, const std::string&) { r.why = hook::ReportWhy::kUnmarked; }, "deny",
       "default_deny", true, "unmarked_fs", false, false},
      {"rewritten after the report: not what was mapped", core::Mode::kEnforce, false, kAllowedBody,
       [](hook::Report&, const std::string& lib) { write_file(lib, kDeniedBody); }, "deny",
       "default_deny", true, "mapped", false, false},
      {"its path names another file here", core::Mode::kEnforce, false, kAllowedBody,
       [](hook::Report& r, const std::string&) { ++r.file.ino; }, "deny", "default_deny", true,
       "mapped", false, false},
      {"a writer holds it open", core::Mode::kEnforce, false, kAllowedBody,
       [](hook::Report& r, const std::string&) { r.why = hook::ReportWhy::kWriter; }, "deny",
       "default_deny", true, "mapped", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    run.start(c.mode, c.observe);
    write_file(run.lib_, c.body, 0755);
    hook::Report r = NativeRun::report_of(run.lib_);
    c.tweak(r, run.lib_);
    run.native_->judge(r);
    const std::vector<nlohmann::json> events = run.events();
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::json& e = events[0];
    EXPECT_EQ(e["decision"], c.decision);
    EXPECT_EQ(e["reason"], c.reason);
    EXPECT_EQ(e["enforced"], c.enforced);
    EXPECT_EQ(e["surface"], "exec");
    EXPECT_EQ(e["subject"]["path"], run.lib_);
    EXPECT_EQ(e["image"]["unidentified"], c.token);
    EXPECT_EQ(e["subject"].contains("sha256_hex"), c.hashed) << e.dump();
    EXPECT_EQ(run.maps_.allowed.count(r.file), c.in_map ? 1u : 0u);
    if (c.in_map) {
      EXPECT_EQ(run.maps_.allowed.at(r.file), r.stamp);
    }
    EXPECT_EQ(run.maps_.enforcing_, !c.observe && c.mode == core::Mode::kEnforce);
  }
}

TEST_F(NativeCodeTest, ANewPolicyTakesOutWhatItNoLongerAllows) {
  start();
  write_file(lib_, kAllowedBody, 0755);
  const hook::Report r = report_of(lib_);
  native_->judge(r);
  ASSERT_EQ(maps_.allowed.count(r.file), 1u);

  // Same rules, a new version: the file stays.
  swap_in(policy_of(core::Mode::kEnforce, both_rules(), 4));
  native_->follow();
  EXPECT_EQ(maps_.allowed.count(r.file), 1u);
  EXPECT_EQ(maps_.forgotten, 0);

  // Its hash now denied: out of the map, without a new report.
  swap_in(policy_of(core::Mode::kEnforce,
                    {body_rule("lib-ok", core::Decision::kDeny, kAllowedBody)}, 5));
  native_->follow();
  EXPECT_EQ(maps_.allowed.count(r.file), 0u);
  EXPECT_EQ(native_->allowed_count(), 0u);
  EXPECT_EQ(maps_.enforcing_, true);

  // An audit policy: the hook refuses nothing from now on.
  swap_in(policy_of(core::Mode::kAudit, both_rules(), 6));
  native_->follow();
  EXPECT_EQ(maps_.enforcing_, false);
}

TEST_F(NativeCodeTest, ARewriteIsJudgedAgainByItsNewContents) {
  start();
  write_file(lib_, kAllowedBody, 0755);
  const hook::Report first = report_of(lib_);
  native_->judge(first);
  ASSERT_EQ(maps_.allowed.count(first.file), 1u);

  // The kernel refuses the rewritten file (its stamp moved) and reports it again.
  write_file(lib_, kDeniedBody, 0755);
  const hook::Report denied = report_of(lib_);
  ASSERT_EQ(denied.file, first.file);
  ASSERT_NE(denied.stamp, first.stamp);
  native_->judge(denied);
  EXPECT_EQ(maps_.allowed.count(first.file), 0u);

  // Rewritten back to allowed contents: allowed again, with the new stamp.
  write_file(lib_, kAllowedBody, 0755);
  const hook::Report again = report_of(lib_);
  native_->judge(again);
  ASSERT_EQ(maps_.allowed.count(first.file), 1u);
  EXPECT_EQ(maps_.allowed.at(first.file), again.stamp);
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[1]["reason"], "deny_rule");
}

TEST(NativeCodeMarks, AUserServedFileSystemIsMarkedButNotVouchedFor) {
  const std::vector<platform::MountEntry> mounts = {
      {.dev = makedev(8, 1), .mount_point = "/", .fs_type = "ext4", .super_options = "rw"},
      {.dev = makedev(0, 70),
       .mount_point = "/home/u/fs",
       .fs_type = "fuse.sshfs",
       .super_options = "rw,user_id=1000,group_id=1000"},
  };
  const std::vector<MarkedFs> marked = marked_file_systems(mounts);
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].dev, (8u << 20) | 1u);
  EXPECT_EQ(marked[0].what, hook::Superblock::kVouched);
  EXPECT_EQ(marked[1].dev, 70u);
  EXPECT_EQ(marked[1].what, hook::Superblock::kMarkedOnly);
}

// File systems mounted and unmounted while the run goes on: the map follows the table, and a
// device number let go is not left marked for the file system that may get it next.
TEST_F(NativeCodeTest, TheSuperblockMapFollowsTheMountTable) {
  start();
  using hook::Superblock;
  ASSERT_TRUE(native_->mark({{1, Superblock::kVouched}, {2, Superblock::kVouched}}));
  ASSERT_TRUE(native_->mark({{2, Superblock::kMarkedOnly}, {3, Superblock::kVouched}}));
  const std::map<uint64_t, Superblock> want = {{2, Superblock::kMarkedOnly},
                                               {3, Superblock::kVouched}};
  EXPECT_EQ(maps_.superblocks, want);
  ASSERT_TRUE(native_->mark({}));
  EXPECT_TRUE(maps_.superblocks.empty());
}

}  // namespace
}  // namespace tervak::enforce

namespace tervak::enforce {
namespace {

// The hook reports a file it no longer vouches for: if the kernel was told to stop asking about
// that file's execs, it is told to ask again, for that file alone when the report's path names
// it, for every file when the report names none.
TEST_F(NativeCodeTest, AReportTakesBackTheIgnoreMarkOfTheFileItNames) {
  start();
  testing::FanotifyMarksModel kernel;
  exec::IgnoreMarks marks(state_->generation());
  marks.attach(kernel, testing::FanotifyMarksModel::kGroup);
  UnaskedFiles witness(maps_);
  ASSERT_TRUE(marks.set_enabled(true, &witness));
  NativeCode native(*state_, maps_, &marks);
  const std::string other = tmp_ / "other.so";
  write_file(lib_, kUnknownBody, 0755);
  write_file(other, kAllowedBody, 0755);
  const auto mark = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(*marks.ignore(fd, state_->generation().current()));
    ::close(fd);
  };
  const auto ino_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  mark(lib_);
  mark(other);

  EXPECT_EQ(maps_.unasked.size(), 2u) << "the hook checks every marked file";
  native.judge(report_of(lib_));
  EXPECT_FALSE(kernel.ignored(ino_of(lib_)));
  EXPECT_TRUE(kernel.ignored(ino_of(other)));
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(maps_.unasked.count(hook::key_of(st)), 1u);
  EXPECT_EQ(maps_.unasked.size(), 1u);

  // A report about a file never marked, even one naming no path, leaves the marks alone.
  const std::string plain = tmp_ / "plain.so";
  write_file(plain, kDeniedBody, 0755);
  hook::Report unrelated = report_of(plain);
  unrelated.path.reset();
  const int calls = kernel.calls();
  native.judge(unrelated);
  EXPECT_EQ(kernel.calls(), calls);
  EXPECT_TRUE(kernel.ignored(ino_of(other)));

  mark(lib_);
  hook::Report unnamed = report_of(lib_);
  unnamed.path.reset();
  native.judge(unnamed);
  EXPECT_EQ(kernel.ignored_count(), 0u);
  EXPECT_TRUE(maps_.unasked.empty());
}

}  // namespace
}  // namespace tervak::enforce
