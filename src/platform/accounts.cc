/*
 * Answers group and account queries from the C library, or from in-memory tables in the fake. The
 * real group lookups wrap one libc call in a lambda and leave the buffer and retries to
 * lookup_group_with_growing_buffer. The base class finds users by searching what all_accounts
 * returns, so both databases share that code. An absent group is a success holding an empty
 * optional, distinct from an error.
 */
#include "platform/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mutex.h"

namespace tervak::platform {

namespace {

// getpwent keeps one enumeration per process; the walk must not interleave with another. What
// it guards is libc's, where no annotation reaches: every setpwent..endpwent runs under it.
Mutex walk_mutex;

Error nul_in_name() { return Error("name contains a NUL byte", ErrorKind::kInvalidInput); }

class RealAccounts final : public Accounts {
 public:
  Result<std::optional<GroupInfo>> group_by_name(const std::string& name) override {
    // c_str() would end at the NUL, so the lookup would answer for a shorter, different name.
    if (name.find('\0') != std::string::npos) return std::unexpected(nul_in_name());
    return lookup_group_with_growing_buffer(
        [&name](struct group* out, char* buf, size_t len, struct group** result) {
          return ::getgrnam_r(name.c_str(), out, buf, len, result);
        });
  }

  Result<std::optional<GroupInfo>> group_by_gid(gid_t gid) override {
    return lookup_group_with_growing_buffer(
        [gid](struct group* out, char* buf, size_t len, struct group** result) {
          return ::getgrgid_r(gid, out, buf, len, result);
        });
  }

  std::vector<AccountInfo> all_accounts() override {
    MutexLock lock(walk_mutex);
    std::vector<AccountInfo> out;
    ::setpwent();
    // The fields are copied at once because the next getpwent call may overwrite the entry.
    while (struct passwd* pw = ::getpwent()) {
      out.push_back({pw->pw_name ? pw->pw_name : "", pw->pw_uid, pw->pw_gid});
    }
    ::endpwent();
    return out;
  }

  Result<std::vector<gid_t>> group_list(const std::string& user, gid_t primary) override {
    if (user.find('\0') != std::string::npos) return std::unexpected(nul_in_name());
    // For a user in 1500 groups the first call has room for 1024, fails and sets n to 1500; the
    // second call then fits.
    int room = kGroupListStart;
    // The membership may grow between two queries; a few rounds settle it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::vector<gid_t> groups(static_cast<size_t>(room));
      int n = room;
      if (::getgrouplist(user.c_str(), primary, groups.data(), &n) >= 0) {
        groups.resize(static_cast<size_t>(n));
        return groups;
      }
      // -1 with n holding the number of groups the user is in.
      if (n <= room) return std::unexpected(Error::os(ERANGE));
      // n exceeds room here, so every retry is larger. After four failures the caller gets ERANGE,
      // not a partial list.
      room = n;
    }
    return std::unexpected(Error::os(ERANGE));
  }

  uid_t effective_uid() override { return ::geteuid(); }
};

}  // namespace

Accounts& real_accounts() {
  static RealAccounts accounts;
  return accounts;
}

Result<std::optional<GroupInfo>> lookup_group_with_growing_buffer(const GroupLookupCall& call) {
  // Sizes run 1024, 2048 and so on to 1048576, eleven attempts at most.
  for (size_t len = kLookupBufferStart;; len *= 2) {
    std::vector<char> buf(len);
    struct group grp {};
    struct group* result = nullptr;
    const int rc = call(&grp, buf.data(), buf.size(), &result);
    // Must come before the general error check, which would otherwise return the first ERANGE.
    if (rc == ERANGE && len < kLookupBufferMax) continue;
    if (rc != 0) return std::unexpected(Error::os(rc));
    if (result == nullptr) return std::optional<GroupInfo>();
    // gr_name points into `buf`, which is freed on return, so the name is copied out.
    return std::optional<GroupInfo>(
        GroupInfo{result->gr_name ? result->gr_name : "", result->gr_gid});
  }
}

void FakeAccounts::add_account(std::string name, uid_t uid, gid_t gid,
                               std::vector<gid_t> supplementary) {
  // The name is copied as the key before the next line moves it away. Adding a name again replaces
  // its supplementary groups but appends a second account.
  supplementary_[name] = std::move(supplementary);
  accounts_.push_back({std::move(name), uid, gid});
}

Result<std::optional<GroupInfo>> FakeAccounts::group_by_name(const std::string& name) {
  if (lookup_error_) return std::unexpected(*lookup_error_);
  if (name.find('\0') != std::string::npos) return std::unexpected(nul_in_name());
  for (const auto& g : groups_) {
    if (g.name == name) return std::optional<GroupInfo>(g);
  }
  return std::optional<GroupInfo>();
}

Result<std::optional<GroupInfo>> FakeAccounts::group_by_gid(gid_t gid) {
  if (lookup_error_) return std::unexpected(*lookup_error_);
  for (const auto& g : groups_) {
    if (g.gid == gid) return std::optional<GroupInfo>(g);
  }
  return std::optional<GroupInfo>();
}

Result<std::vector<gid_t>> FakeAccounts::group_list(const std::string& user, gid_t primary) {
  // The primary group comes from the argument, not the stored account; an unknown user gets that
  // group alone and no error.
  std::vector<gid_t> out{primary};
  if (auto it = supplementary_.find(user); it != supplementary_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// When accounts share an id, the first in database order wins.
std::optional<AccountInfo> Accounts::user_by_uid(uid_t uid) {
  for (AccountInfo& a : all_accounts()) {
    if (a.uid == uid) return std::move(a);
  }
  return std::nullopt;
}

std::optional<AccountInfo> Accounts::user_by_name(const std::string& name) {
  for (AccountInfo& a : all_accounts()) {
    if (a.name == name) return std::move(a);
  }
  return std::nullopt;
}

}  // namespace tervak::platform
