// Who serves a file system, read from mountinfo: FUSE mounts by their daemon's owner, every other
// type never user-served, escaped mount points, and lines that do not parse skipped.
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tervak::platform {
namespace {

TEST(MountTable, UserServedByTypeAndOwner) {
  struct Case {
    const char* line;
    bool parses;
    bool user_served;
  } cases[] = {
      {"30 1 0:25 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw,size=8k,uid=1000", true, false},
      {"41 30 0:50 / /home/u/m rw,nosuid,nodev - fuse.sshfs u@h:/ rw,user_id=1000,group_id=1000",
       true, true},
      {"42 30 0:51 / /mnt/admin rw - fuse.sshfs root@h:/ rw,user_id=0,group_id=0", true, false},
      {"43 30 0:52 / /mnt/x rw - fuse x rw,user_id=10,group_id=0", true, true},
      // user_id=0 must be the whole option, not a prefix of another owner.
      {"44 30 0:53 / /mnt/y rw - fuse y rw,user_id=0123,group_id=0", true, true},
      {"45 30 8:1 / /mnt/z rw - fuseblk /dev/sdb1 rw,user_id=1000,group_id=0", true, true},
      // A FUSE mount that names no owner cannot be attributed.
      {"46 30 0:54 / /mnt/w rw - fuse w rw", true, true},
      {"47 30 0:55 / /srv rw shared:5 master:1 - ext4 /dev/vda rw", true, false},
      {"garbage", false, false},
      {"48 30 0:56 / /mnt/v rw fuse v rw", false, false},  // no separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<MountEntry> entries = parse_mountinfo(c.line);
    ASSERT_EQ(entries.size(), c.parses ? 1u : 0u);
    if (c.parses) {
      EXPECT_EQ(user_served(entries[0]), c.user_served);
    }
  }
}

TEST(MountTable, ParsesEveryLineWithItsDeviceAndEscapes) {
  const auto entries = parse_mountinfo(
      "22 1 252:1 / / rw - ext4 /dev/vda1 rw\n"
      "bad line\n"
      "23 22 0:60 / /mnt/with\\040space rw - fuse.x x rw,user_id=7\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dev, makedev(252, 1));
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[1].mount_point, "/mnt/with space");
  EXPECT_EQ(entries[1].dev, makedev(0, 60));
  EXPECT_EQ(entries[1].super_options, "rw,user_id=7");
}

// The agent's own table answers for its root file system, and for a device nobody mounted.
TEST(MountTable, OwnTableAnswers) {
  auto table = ProcMountTable::open();
  ASSERT_TRUE(table) << table.error().one_line();
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  EXPECT_FALSE((*table)->user_served(st.st_dev));
  EXPECT_FALSE((*table)->user_served(makedev(4095, 1048575)));
}

}  // namespace
}  // namespace tervak::platform
