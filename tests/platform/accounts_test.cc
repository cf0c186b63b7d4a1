/*
 * Checks account lookups at three levels: the buffer-growing loop against a scripted lookup, the
 * real accounts against the host's own database, and the fake against the entries put into it.
 * Group lookups answer in two layers, which the tests keep apart: the outer one holds an error,
 * the inner one is empty when the lookup worked but found no such group.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tervak::platform {
namespace {

// A lookup that needs `need` bytes of buffer; records the sizes it was offered.
struct SizedLookup {
  explicit SizedLookup(size_t n, int e = 0, bool a = false) : need(n), error(e), absent(a) {}

  size_t need;
  int error;  // returned instead of a result when non-zero (and the size fits)
  bool absent;
  std::vector<size_t> offered;

  // Keeps the contract of getgrnam_r: the error is the return value and not errno, and zero with a
  // null result means not found.
  int operator()(struct group* out, char* buf, size_t len, struct group** result) {
    offered.push_back(len);
    *result = nullptr;
    // Tested first, so a buffer that is too small hides the scripted error or absence until the
    // size fits.
    if (len < need) return ERANGE;
    if (error != 0) return error;
    if (absent) return 0;
    std::strcpy(buf, "readers");
    // The name points into the caller's buffer, so it has to be copied out before that buffer is
    // released or resized.
    out->gr_name = buf;
    out->gr_gid = 4242;
    *result = out;
    return 0;
  }
};

TEST(GroupLookup, GrowsTheBufferByDoublingUpToTheCap) {
  {
    // 1024, 2048 and 4096 are refused and 8192 is the first size to hold 5000. std::ref matters: a
    // copied lookup would leave fn.offered empty.
    SizedLookup fn(5000);
    auto r = lookup_group_with_growing_buffer(std::ref(fn));
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_EQ(**r, (GroupInfo{"readers", 4242}));
    EXPECT_EQ(fn.offered, (std::vector<size_t>{1024, 2048, 4096, 8192}));
  }
  {
    SizedLookup fn(kLookupBufferMax);
    EXPECT_TRUE(lookup_group_with_growing_buffer(std::ref(fn)).has_value());
    EXPECT_EQ(fn.offered.back(), kLookupBufferMax);
  }
  {
    // One byte more than the cap can never fit, so the ERANGE of the last try comes back as the
    // error.
    SizedLookup fn(kLookupBufferMax + 1);
    auto r = lookup_group_with_growing_buffer(std::ref(fn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_errno(), ERANGE);
    EXPECT_EQ(fn.offered.back(), kLookupBufferMax) << "never beyond the cap";
    EXPECT_EQ(fn.offered.size(), 11u);
  }
  {
    // Any size fits, so the single offer shows that only ERANGE is retried.
    SizedLookup fn(0, EIO);
    auto r = lookup_group_with_growing_buffer(std::ref(fn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_errno(), EIO);
    EXPECT_EQ(fn.offered.size(), 1u);
  }
  {
    SizedLookup fn(0, 0, /*absent=*/true);
    auto r = lookup_group_with_growing_buffer(std::ref(fn));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(RealAccounts, ReadsTheHostDatabase) {
  Accounts& accounts = real_accounts();
  EXPECT_EQ(accounts.effective_uid(), ::geteuid());

  auto root = accounts.group_by_gid(0);
  ASSERT_TRUE(root.has_value()) << root.error().one_line();
  ASSERT_TRUE(root->has_value());
  // Uses the name the host gave for gid 0, as that group is not called root on every system.
  auto by_name = accounts.group_by_name((*root)->name);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(*by_name, *root);

  auto none = accounts.group_by_name("tervak-no-such-group-here");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The explicit length keeps the embedded NUL. A C lookup would stop at "ro", so the name must be
  // an error and not merely absent.
  EXPECT_FALSE(accounts.group_by_name(std::string("ro\0ot", 5)).has_value());

  const auto all = accounts.all_accounts();
  auto it = std::ranges::find(all, uid_t{0}, &AccountInfo::uid);
  ASSERT_NE(it, all.end());
  // A second walk sees the same database: the enumeration is rewound each time.
  EXPECT_EQ(accounts.all_accounts(), all);

  auto groups = accounts.group_list(it->name, it->gid);
  ASSERT_TRUE(groups.has_value());
  EXPECT_NE(std::ranges::find(*groups, it->gid), groups->end());
}

TEST(FakeAccounts, AnswersFromWhatItWasGiven) {
  FakeAccounts fake;
  fake.add_group("readers", 900);
  fake.add_account("fwd", 400, 900, {20, 30});
  EXPECT_EQ(**fake.group_by_name("readers"), (GroupInfo{"readers", 900}));
  EXPECT_EQ(**fake.group_by_gid(900), (GroupInfo{"readers", 900}));
  EXPECT_FALSE(fake.group_by_name("other")->has_value());
  // The primary gid passed in comes first, then the account's supplementary ones.
  EXPECT_EQ(*fake.group_list("fwd", 900), (std::vector<gid_t>{900, 20, 30}));
  fake.fail_lookups(Error::os(EIO));
  EXPECT_FALSE(fake.group_by_name("readers").has_value());
}

}  // namespace
}  // namespace tervak::platform
