#include "agent/handover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "exec/elf_interp.h"
#include "exec/fanotify.h"

extern char** environ;

namespace tervak::agent {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The signals that end or hand over a run: held back across the exec, so that none arriving
// meanwhile kills the new image before it has caught them (a blocked signal stays pending across
// an exec, and the new image's handlers take it).
sigset_t run_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signo);
  return set;
}

}  // namespace

std::string handover_text(const Handover& handover) {
  std::vector<std::string> words;
  if (handover.local) words.push_back(fmt::format("local={}", *handover.local));
  if (handover.stallable) words.push_back(fmt::format("stallable={}", *handover.stallable));
  if (handover.memfd_was) words.push_back(fmt::format("memfd={}", *handover.memfd_was));
  return fmt::format("{}", fmt::join(words, " "));
}

Result<Handover> parse_handover(std::string_view text) {
  Handover out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::optional<int> value =
        eq == std::string::npos ? std::nullopt : parse_int(std::string_view(word).substr(eq + 1));
    std::optional<int>* field = key == "local"       ? &out.local
                                : key == "stallable" ? &out.stallable
                                : key == "memfd"     ? &out.memfd_was
                                                     : nullptr;
    if (field == nullptr || !value || field->has_value()) {
      return fail(ErrorKind::kInvalidInput, "{}: cannot read \"{}\"", kHandoverEnv, word);
    }
    // Descriptors 0 to 2 are the standard streams, never a handed group.
    if (key != "memfd" && *value <= STDERR_FILENO) {
      return fail(ErrorKind::kInvalidInput, "{}: {} is not a handed descriptor", kHandoverEnv,
                  word);
    }
    *field = value;
  }
  return out;
}

Result<std::optional<Handover>> take_handover(exec::FanotifyCalls& kernel) {
  const char* env = std::getenv(kHandoverEnv);
  if (env == nullptr) return std::optional<Handover>();
  const std::string text = env;
  ::unsetenv(kHandoverEnv);
  TERVAK_ASSIGN_OR_RETURN(Handover handover, parse_handover(text));
  for (std::optional<int> group : {handover.local, handover.stallable}) {
    if (!group) continue;
    TERVAK_ASSIGN_OR_RETURN(const exec::GroupFlags flags, exec::group_flags(kernel, *group),
                            fmt::format("{} names descriptor {}", kHandoverEnv, *group));
    if (group == handover.stallable) handover.stallable_mode = flags.mode;
    // The ignore marks first: while they stand, the two inodes they name are not judged.
    TERVAK_TRY(exec::drop_inode_marks(kernel, *group));
    // No program this image runs holds the group, whatever happens before its client owns it.
    if (::fcntl(*group, F_SETFD, FD_CLOEXEC) != 0) {
      return fail_os("take over the fanotify group", errno);
    }
  }
  return std::optional<Handover>(handover);
}

Result<std::unique_ptr<NextImage>> open_next_image() {
  // Where this image was installed from; after an upgrade that path names the new binary and the
  // kernel adds " (deleted)" to the old one's name.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail_os("read /proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());

  auto next = std::make_unique<NextImage>();
  next->path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_os("open the agent's binary " + path, errno);
  next->binary = platform::UniqueFd::without_fs(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os("status of " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (st.st_mode & S_IXUSR) == 0) {
    return fail(ErrorKind::kPermissionDenied,
                "the agent's binary {} is not a regular executable file that only root may write",
                path);
  }
  // The kernel opens the loader by its path, following links, in this process's root.
  if (auto interp = exec::elf_interpreter(fd)) {
    const int lfd = ::open(interp->c_str(), O_RDONLY | O_CLOEXEC);
    if (lfd < 0) return fail_os("open the loader " + *interp, errno);
    next->loader = platform::UniqueFd::without_fs(lfd);
  }
  return next;
}

Error exec_next_image(exec::FanotifyCalls& kernel, const NextImage& next,
                      const Handover& handover) {
  // The arguments this image was started with, as the kernel keeps them (read through a
  // descriptor closed at the exec: nothing of the old image's but the groups reaches the new).
  std::string cmdline;
  if (const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, size_t(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) return Error("cannot read this process's arguments");

  std::vector<std::string> env;
  const std::string prefix = std::string(kHandoverEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + handover_text(handover));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto unignore = [&] {
    if (handover.local) (void)exec::drop_inode_marks(kernel, *handover.local);
  };
  if (handover.local) {
    for (const platform::UniqueFd* file : {&next.binary, &next.loader}) {
      if (!file->valid()) continue;
      if (auto ignored = exec::ignore_execs_of(kernel, *handover.local, file->get()); !ignored) {
        unignore();
        return std::move(ignored).error().context("hand over to " + next.path);
      }
    }
  }
  const sigset_t held = run_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &held, &before);
  ::fexecve(next.binary.get(), argv.data(), envp.data());
  const int err = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  unignore();
  return Error::os(err, "execute " + next.path);
}

}  // namespace tervak::agent
