// The account database at the edge: group lookups, the walk over every account, group lists
// and the effective user id. The agent vets the group it shares its data with through this
// interface, so tests can describe any account database without touching the host's.
//
// `real_accounts()` is thread-safe: lookups are reentrant and the account walk, whose
// enumeration state is process-wide, is serialised inside. Other code of the process must not
// enumerate accounts (setpwent/getpwent) at the same time.
#pragma once

#include <grp.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tervak::platform {

struct GroupInfo {
  std::string name;
  gid_t gid = 0;

  bool operator==(const GroupInfo&) const = default;
};

struct AccountInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group

  bool operator==(const AccountInfo&) const = default;
};

class Accounts {
 public:
  virtual ~Accounts() = default;

  // The group of that name or id. None when the database has no such group; an error when
  // the lookup itself failed (a name with a NUL byte, a record larger than the lookup buffer
  // cap, an unreachable directory service).
  virtual Result<std::optional<GroupInfo>> group_by_name(const std::string& name) = 0;
  virtual Result<std::optional<GroupInfo>> group_by_gid(gid_t gid) = 0;
  // Every account of the database in its own order: rewinds the enumeration, reads it to the
  // end and closes it.
  virtual std::vector<AccountInfo> all_accounts() = 0;
  // Every group `user` belongs to, its primary group `primary` included. Never truncated: the
  // query starts with room for kGroupListStart groups and grows when the system reports more.
  virtual Result<std::vector<gid_t>> group_list(const std::string& user, gid_t primary) = 0;
  virtual uid_t effective_uid() = 0;
  // The account of that id or name, none when the database has none: by default through the
  // walk over every account, which every database answers.
  virtual std::optional<AccountInfo> user_by_uid(uid_t uid);
  virtual std::optional<AccountInfo> user_by_name(const std::string& name);
};

// The process's account database.
Accounts& real_accounts();

inline constexpr size_t kLookupBufferStart = 1024;
inline constexpr size_t kLookupBufferMax = 1048576;
inline constexpr int kGroupListStart = 1024;

// One attempt of a reentrant group lookup (getgrnam_r/getgrgid_r shaped): fills `out` using
// `buf` of `len` bytes, sets `*result` to `out` when found or to null when absent, and returns
// 0 or an errno value (ERANGE: the buffer is too small).
using GroupLookupCall =
    std::function<int(struct group* out, char* buf, size_t len, struct group** result)>;

// Runs `call` with a kLookupBufferStart-byte buffer, doubling it while the call reports ERANGE.
// Still ERANGE at kLookupBufferMax bytes, or any other error, is returned as the OS error.
Result<std::optional<GroupInfo>> lookup_group_with_growing_buffer(const GroupLookupCall& call);

// An in-memory account database for tests. Not thread-safe.
class FakeAccounts final : public Accounts {
 public:
  void add_group(std::string name, gid_t gid) { groups_.push_back({std::move(name), gid}); }
  // An account with its primary group and its other groups.
  void add_account(std::string name, uid_t uid, gid_t gid, std::vector<gid_t> supplementary = {});
  // Makes every group lookup fail with this error.
  void fail_lookups(Error e) { lookup_error_ = std::move(e); }
  void set_effective_uid(uid_t uid) { euid_ = uid; }

  Result<std::optional<GroupInfo>> group_by_name(const std::string& name) override;
  Result<std::optional<GroupInfo>> group_by_gid(gid_t gid) override;
  std::vector<AccountInfo> all_accounts() override { return accounts_; }
  Result<std::vector<gid_t>> group_list(const std::string& user, gid_t primary) override;
  uid_t effective_uid() override { return euid_; }

 private:
  std::vector<GroupInfo> groups_;
  std::vector<AccountInfo> accounts_;
  std::map<std::string, std::vector<gid_t>> supplementary_;
  std::optional<Error> lookup_error_;
  uid_t euid_ = 0;
};

}  // namespace tervak::platform
