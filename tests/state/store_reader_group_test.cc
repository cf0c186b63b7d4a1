/*
 * Pins down which groups resolve_reader_group accepts as dedicated, and the exact text of its
 * refusals. Most tests script the account database with FakeAccounts and resolve a name against
 * it. The last one makes real groups and users through HostAccounts, and is skipped unless it runs
 * as root with the shadow tools installed. Both kinds compare messages with refusal(), which takes
 * the member list already sorted and joined.
 */
#include "state/store_reader_group.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tervak::state {
namespace {

using platform::FakeAccounts;

std::string refusal(std::string_view name, gid_t gid, std::string_view members) {
  return fmt::format(
      "--reader-group {}: gid {} is not a dedicated group (members: {}); use one such as "
      "_tervakfwd; refusing to start",
      name, gid, members);
}

constexpr gid_t kG = 900;

TEST(ReaderGroupVetting, AcceptsOnlyADedicatedGroup) {
  struct Case {
    const char* name;
    std::function<void(FakeAccounts&)> setup;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"no members at all", [](FakeAccounts&) {}, ""},
      {"primary group of one system account",
       [](FakeAccounts& a) { a.add_account("_tervakfwd", 499, kG); }, ""},
      {"root holds it either way, and root does not count",
       [](FakeAccounts& a) {
         // toor has uid 0 under another name, so an exemption that only looked for the name root
         // would fail this case.
         a.add_account("root", 0, kG, {kG});
         a.add_account("toor", 0, 0, {kG});
       },
       ""},
      {"unrelated accounts",
       [](FakeAccounts& a) {
         // Neither 27 nor 100 is gid 900, so alice must not show up as a member.
         a.add_account("alice", 1000, 100, {27, 100});
       },
       ""},
      {"primary group of a regular account",
       [](FakeAccounts& a) { a.add_account("alice", 500, kG); }, refusal("readers", kG, "alice")},
      {"primary group of two system accounts",
       [](FakeAccounts& a) {
         // Added in reverse, so the expected "svc_a, svc_b" shows sorting rather than insertion
         // order. One such account alone is accepted above; the second one makes the group shared.
         a.add_account("svc_b", 301, kG);
         a.add_account("svc_a", 300, kG);
       },
       refusal("readers", kG, "svc_a, svc_b")},
      {"supplementary group of anyone",
       [](FakeAccounts& a) { a.add_account("daemon", 1, 1, {kG}); },
       refusal("readers", kG, "daemon")},
      {"members listed primary first, each part sorted",
       [](FakeAccounts& a) {
         // Primary holders zed and amy sort to "amy, zed"; supplementary members bob and aaron
         // sort to "aaron, bob" and follow. One sort over all four would put aaron first.
         a.add_account("zed", 1000, kG);
         a.add_account("bob", 1002, 100, {kG});
         a.add_account("amy", 1001, kG);
         a.add_account("aaron", 1003, 100, {5, kG});
       },
       refusal("readers", kG, "amy, zed, aaron, bob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since accounts left over from an earlier one would count as
    // members.
    FakeAccounts accounts;
    accounts.add_group("other", 100);
    accounts.add_group("readers", kG);
    c.setup(accounts);
    auto got = resolve_reader_group("readers", accounts);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().one_line();
      EXPECT_EQ(*got, kG);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().report(), "Error: " + c.want_error + "\n");
    }
  }
}

// Root does not count as a member, so the list in the message is empty: the refusal rests on gid 0
// itself.
TEST(ReaderGroupVetting, GroupZeroIsNeverDedicated) {
  FakeAccounts accounts;
  accounts.add_group("wheel0", 0);
  accounts.add_account("root", 0, 0);
  auto got = resolve_reader_group("wheel0", accounts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), refusal("wheel0", 0, ""));
}

TEST(ReaderGroupVetting, NamesThatCannotBeResolved) {
  FakeAccounts accounts;
  accounts.add_group("readers", kG);

  // The explicit length 8 keeps the NUL inside the view; built from the bare literal it would end
  // at "read".
  auto nul = resolve_reader_group(std::string_view("read\0ers", 8), accounts);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "group name contains NUL");

  auto missing = resolve_reader_group("nope", accounts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().report(),
            "Error: --reader-group nope: no such group; refusing to start\n");

  // The group exists, so this must be reported as a failed lookup, with its cause, and not as "no
  // such group".
  accounts.fail_lookups(Error::os(ERANGE));
  auto broken = resolve_reader_group("readers", accounts);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().report(),
            "Error: --reader-group readers: group lookup failed\n\nCaused by:\n"
            "    Numerical result out of range (os error 34)\n");
}

// Real groups and accounts in the host database, removed when the test ends, failed or not.
class HostAccounts {
 public:
  ~HostAccounts() {
    // Users go first, because groupdel will not remove a group that is still some user's primary
    // group.
    for (const auto& u : users_) run(fmt::format("/usr/sbin/userdel {} >/dev/null 2>&1", u));
    for (const auto& g : groups_) run(fmt::format("/usr/sbin/groupdel {} >/dev/null 2>&1", g));
  }
  static bool usable() {
    return ::geteuid() == 0 && ::access("/usr/sbin/groupadd", X_OK) == 0 &&
           ::access("/usr/sbin/useradd", X_OK) == 0;
  }
  std::string add_group() {
    std::string name = unique("g");
    // Recorded before the command runs, so the destructor tries the removal even when groupadd
    // reports a failure.
    groups_.push_back(name);
    EXPECT_EQ(run("/usr/sbin/groupadd " + name), 0) << name;
    return name;
  }
  // uid 0 lets useradd pick a regular one.
  std::string add_user(uid_t uid, const std::string& primary, const std::string& supplementary) {
    std::string name = unique("u");
    users_.push_back(name);
    // -N stops useradd from making a group named after the user, and -M from making a home
    // directory, so neither is left to clean up.
    std::string cmd = "/usr/sbin/useradd -M -N -s /usr/sbin/nologin";
    if (uid != 0) cmd += fmt::format(" -u {}", uid);
    if (!primary.empty()) cmd += " -g " + primary;
    if (!supplementary.empty()) cmd += " -G " + supplementary;
    EXPECT_EQ(run(cmd + " " + name + " >/dev/null 2>&1"), 0) << cmd;
    return name;
  }
  // A user id below the regular range that no account has.
  static uid_t free_system_uid() {
    // Tries 499 down to 201 and returns 0 when all are taken, which the caller has to check.
    for (uid_t uid = 499; uid > 200; --uid) {
      if (::getpwuid(uid) == nullptr) return uid;
    }
    return 0;
  }

 private:
  std::string unique(const char* kind) {
    // Groups and users share one counter: in process 1234 a first group is tvkt1234g0 and a user
    // made next is tvkt1234u1.
    return fmt::format("tvkt{}{}{}", ::getpid(), kind, counter_++);
  }
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }

  std::vector<std::string> users_, groups_;
  int counter_ = 0;
};

TEST(ReaderGroupVetting, HostGroupsAndAccounts) {
  if (!HostAccounts::usable()) GTEST_SKIP() << "needs root and the shadow tools";
  const uid_t system_uid = HostAccounts::free_system_uid();
  // add_user takes 0 as "pick a regular uid", which would turn the accepted case below into a
  // refused one.
  ASSERT_NE(system_uid, 0u);
  HostAccounts host;

  const std::string dedicated = host.add_group();
  host.add_user(system_uid, dedicated, "");
  auto ok = resolve_reader_group(dedicated);
  ASSERT_TRUE(ok.has_value()) << ok.error().one_line();
  EXPECT_EQ(*ok, ::getgrnam(dedicated.c_str())->gr_gid);

  const std::string shared = host.add_group();
  // With no primary given, useradd falls back to its default group, so the new user belongs to the
  // shared group only as a supplementary member.
  const std::string member = host.add_user(0, "", shared);
  auto supplementary = resolve_reader_group(shared);
  ASSERT_FALSE(supplementary.has_value());
  EXPECT_EQ(supplementary.error().message(),
            refusal(shared, ::getgrnam(shared.c_str())->gr_gid, member));

  const std::string personal = host.add_group();
  const std::string regular = host.add_user(0, personal, "");
  auto primary = resolve_reader_group(personal);
  ASSERT_FALSE(primary.has_value());
  EXPECT_EQ(primary.error().message(),
            refusal(personal, ::getgrnam(personal.c_str())->gr_gid, regular));

  auto missing = resolve_reader_group(dedicated + "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "--reader-group " + dedicated + "x: no such group; refusing to start");
}

}  // namespace
}  // namespace tervak::state
