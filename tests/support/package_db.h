// A fake dpkg database in a temporary tree, for tests of package trust: <root>/var/lib/dpkg with
// its status file and info/<package>.md5sums, written as dpkg writes them. Paths recorded are
// absolute paths of the test's own files (outside the tree, so an exec names them as they are).
// And a file system that shows the test's files as root's (so the tests mean the same run as
// root or not), except files it is told belong to somebody else.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tervak::testing {

inline std::string md5_hex(const std::string& contents) {
  core::Md5Hasher h;
  h.update(std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  return core::hex_encode(h.finish());
}

class FakePackageDb {
 public:
  // Creates <root>/var/lib/dpkg/info (mode 0755) and an empty status file.
  explicit FakePackageDb(std::string root) : root_(std::move(root)) {
    for (const char* dir : {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info"}) {
      ::mkdir((root_ + dir).c_str(), 0755);
    }
    write_file(status_path(), "", 0644);
  }
  const std::string& root() const { return root_; }
  std::string dpkg() const { return root_ + "/var/lib/dpkg"; }
  std::string status_path() const { return dpkg() + "/status"; }
  std::string md5sums_path(const std::string& pkg) const {
    return dpkg() + "/info/" + pkg + ".md5sums";
  }

  // info/<pkg>.md5sums listing each (absolute path, contents) as dpkg does.
  void md5sums(const std::string& pkg,
               const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text;
    for (const auto& [path, contents] : files)
      text += md5_hex(contents) + "  " + path.substr(1) + "\n";
    replace(md5sums_path(pkg), text);
  }
  // The status file with one installed package whose conffiles are the (path, contents) given.
  void conffiles(const std::string& pkg,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = "Package: " + pkg + "\nStatus: install ok installed\nConffiles:\n";
    for (const auto& [path, contents] : files) text += " " + path + " " + md5_hex(contents) + "\n";
    replace(status_path(), text + "\n");
  }

  // Writes `path` anew as dpkg does: a new file renamed over the old one.
  static void replace(const std::string& path, const std::string& text) {
    write_file(path + ".new", text, 0644);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0) << path;
  }

 private:
  std::string root_;
};

// Shows files of the test's own account as root's; those registered with `not_root` (by inode)
// as another account's.
class RootOwnerFs : public platform::ForwardingFs {
 public:
  RootOwnerFs() : ForwardingFs(platform::real_fs()) {}
  void not_root(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) others_.insert(st.st_ino);
  }
  Result<struct stat> fstat(int fd) override { return owned(ForwardingFs::fstat(fd)); }

 protected:
  Result<struct stat> sys_stat(const std::string& p) override {
    return owned(ForwardingFs::sys_stat(p));
  }
  Result<struct stat> sys_lstat(const std::string& p) override {
    return owned(ForwardingFs::sys_lstat(p));
  }

 private:
  Result<struct stat> owned(Result<struct stat> st) const {
    if (st && st->st_uid == ::getuid()) st->st_uid = others_.contains(st->st_ino) ? 65534 : 0;
    return st;
  }
  std::set<ino_t> others_;
};

}  // namespace tervak::testing
