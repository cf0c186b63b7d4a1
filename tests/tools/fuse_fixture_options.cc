/*
 * Turns the command line into an Options once at startup, then answers for each open whether the
 * selector covers it. parse() walks argv left to right, loading served files whole into memory,
 * and hands the last --match text to selector() after the loop. selected() keeps no state between
 * calls: it works from the Selector and its arguments, rereading the pid file and /proc when the
 * kind needs them. Bad input at any stage of parsing goes to fail(), which does not return, so
 * callers need no error path.
 */
#include "fuse_fixture_options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tervak::fuse_fixture {
namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path + ": " + strerror(errno));
  std::ostringstream s;
  // An empty file sets failbit on s, but str() still returns the empty string.
  s << in.rdbuf();
  return s.str();
}

// Needs the empty check because strtol gives 0 for "" with *end at the terminator. errno is
// cleared first since strtol sets it on overflow but leaves it alone on success; "12x" fails on
// *end.
std::optional<long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

int errno_named(const std::string& s) {
  static const std::pair<const char*, int> kNames[] = {
      {"EACCES", EACCES}, {"EPERM", EPERM},   {"EIO", EIO},           {"ENOENT", ENOENT},
      {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOTCONN", ENOTCONN}, {"ETXTBSY", ETXTBSY},
  };
  for (const auto& [name, value] : kNames) {
    if (s == name) return value;
  }
  // Zero is rejected, as refuse_open == 0 is the default. "13" is accepted, "4096" is not.
  if (auto n = number(s); n && *n > 0 && *n < 4096) return static_cast<int>(*n);
  fail("unknown errno " + s);
}

Selector selector(std::string s) {
  Selector sel;
  if (s.starts_with("!")) {
    sel.negate = true;
    s.erase(0, 1);
  }
  auto value = [&](size_t prefix) {
    auto n = number(s.substr(prefix));
    if (!n) fail("bad --match " + s);
    return *n;
  };
  if (s == "all") {
    sel.kind = Selector::kAll;
  } else if (s == "exec") {
    sel.kind = Selector::kExec;
  } else if (s.starts_with("uid=")) {
    sel.kind = Selector::kUid;
    sel.value = value(4);
  } else if (s.starts_with("pid=@") && s.size() > 5) {
    sel.kind = Selector::kPid;
    sel.value_file = s.substr(5);
  } else if (s.starts_with("pid=")) {
    sel.kind = Selector::kPid;
    sel.value = value(4);
  } else {
    fail("bad --match " + s + " (all, exec, uid=N, pid=N, !...)");
  }
  return sel;
}

std::pair<std::string, std::string> name_and_path(const std::string& arg) {
  const auto eq = arg.find('=');
  // Splits at the first '=', so "a=/x=y" gives "a" and "/x=y", while a slash before it, as in
  // "/bin/a=b", is refused.
  if (eq == 0 || eq == std::string::npos || arg.find('/') < eq) {
    fail("expected NAME=PATH, got " + arg);
  }
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// The thread group of a thread; the thread itself when /proc does not say.
long tgid_of(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Tgid:"))
      return number(line.substr(line.find_first_not_of(" \t", 5))).value_or(tid);
  }
  return tid;
}

}  // namespace

void fail(const std::string& why) {
  const std::string line = "tervak-fuse-fixture: " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::string match = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i, so the loop never sees the value as an option, even one starting with "--".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mount") {
      o.mount = next();
    } else if (a == "--file") {
      auto [name, path] = name_and_path(next());
      o.nodes.push_back({name, read_whole(path), std::nullopt});
    } else if (a == "--two-faced") {
      const auto named = name_and_path(next());
      auto it = std::find_if(o.nodes.begin(), o.nodes.end(),
                             [&](const Node& n) { return n.name == named.first; });
      if (it == o.nodes.end()) fail("--two-faced " + named.first + " before its --file");
      it->alt = read_whole(named.second);
      // Faces of 3 and 5 bytes both become 5.
      const size_t len = std::max(it->bytes.size(), it->alt->size());
      it->bytes.resize(len, '\0');
      it->alt->resize(len, '\0');
    } else if (a == "--match") {
      match = next();
    } else if (a == "--refuse-open") {
      o.refuse_open = EACCES;
    } else if (a.starts_with("--refuse-open=")) {
      o.refuse_open = errno_named(a.substr(14));
    } else if (a == "--stall-open") {
      o.stall_open = true;
    } else if (a == "--stall-read") {
      o.stall_read = true;
    } else if (a == "--allow-other") {
      o.allow_other = true;
    } else if (a == "--as") {
      const std::string v = next();
      const auto colon = v.find(':');
      auto uid = number(v.substr(0, colon));
      // Without a colon the gid stays empty and the check below fails.
      auto gid = colon == std::string::npos ? std::nullopt : number(v.substr(colon + 1));
      if (!uid || !gid) fail("--as needs UID:GID");
      o.as = {static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
    } else {
      fail("unknown argument " + a);
    }
  }
  if (o.mount.empty()) fail("--mount DIR is required");
  o.match = selector(match);
  return o;
}

bool selected(const Selector& sel, uid_t uid, pid_t tid, int open_flags) {
  bool hit = false;
  switch (sel.kind) {
    case Selector::kAll:
      hit = true;
      break;
    case Selector::kUid:
      hit = static_cast<long>(uid) == sel.value;
      break;
    case Selector::kPid: {
      long pid = sel.value;
      if (!sel.value_file.empty()) {
        // Absent or not a number: no process is selected yet.
        std::ifstream in(sel.value_file);
        std::string text;
        std::getline(in, text);
        // -1 never hits, so under '!' a missing pid file selects every open.
        pid = number(text).value_or(-1);
      }
      // The direct comparison spares a /proc read; tgid_of catches the process's other threads.
      hit = pid > 0 && (tid == pid || tgid_of(tid) == pid);
      break;
    }
    case Selector::kExec:
      hit = (open_flags & kFmodeExec) != 0;
      break;
  }
  return hit != sel.negate;
}

}  // namespace tervak::fuse_fixture
