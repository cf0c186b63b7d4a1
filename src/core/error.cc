#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace tervak {

namespace {

ErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EWOULDBLOCK:
      return ErrorKind::kWouldBlock;
    // ETIMEDOUT is a system call giving up (a connection, a network file system), an I/O
    // failure like any other: kTimedOut is kept for our own deadlines, which callers answer
    // differently.
    case EINVAL:
      return ErrorKind::kInvalidInput;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

Error Error::os(int errnum) {
  // strerror_r (GNU form) never fails; the buffer is only used for unknown numbers.
  char buf[128];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, errnum), kind_of_errno(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::cause() && {
  if (chain_.size() > 1) chain_.erase(chain_.begin());
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  const bool numbered = chain_.size() > 2;
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += "    ";
    if (numbered) out += fmt::format("{}: ", i - 1);
    out += chain_[i] + "\n";
  }
  return out;
}

std::unexpected<Error> fail_os(std::string context, int errnum) {
  return std::unexpected(Error::os(errnum, std::move(context)));
}

}  // namespace tervak
