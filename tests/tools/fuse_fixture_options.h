// tervak-fuse-fixture's command line (its flags are described in fuse_fixture.cc) and the
// selector that says which opens its misbehaviours apply to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervak::fuse_fixture {

// Among the flags of the kernel's own open of a file it executes, never of an open(2)
// (__FMODE_EXEC in the kernel's headers, which user space does not see).
constexpr int kFmodeExec = 0x20;

// A file of the root directory. With a second face both faces have one length, the shorter
// padded with zero bytes.
struct Node {
  std::string name;
  std::string bytes;               // what everyone unselected reads
  std::optional<std::string> alt;  // --two-faced: what the selected read
};

struct Selector {
  enum Kind { kAll, kUid, kPid, kExec } kind = kAll;
  long value = 0;
  std::string value_file;  // pid=@FILE: the pid is read from FILE at each open
  bool negate = false;
};

struct Options {
  std::string mount;
  std::vector<Node> nodes;
  Selector match;
  int refuse_open = 0;
  bool stall_open = false;
  bool stall_read = false;
  bool allow_other = false;
  std::optional<std::pair<uid_t, gid_t>> as;
};

// The options of argv; a bad one ends the process (fail).
Options parse(int argc, char** argv);

// Whether an open by thread `tid` with fsuid `uid` and the kernel's open flags `open_flags` is
// selected.
bool selected(const Selector& sel, uid_t uid, pid_t tid, int open_flags);

// Ends the process with exit status 2 after saying why on standard error.
[[noreturn]] void fail(const std::string& why);

}  // namespace tervak::fuse_fixture
