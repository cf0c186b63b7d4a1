// The one error type of the system: a chain of messages, outermost context first, with an
// optional kind for callers that must tell failures apart and the OS error number when the
// innermost cause came from a system call.
//
// Errors are values: an operation returns Result<T>; callers add context on the way out with
// `.context("open {}")` instead of logging and continuing. Instances are immutable once
// returned, and cheap to move.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervak {

// Pick a kind only where a caller branches on it; everything else is kOther.
enum class ErrorKind {
  kOther,
  kNotFound,          // ENOENT and friends: the thing is absent
  kInvalidInput,      // bytes or arguments that break a rule
  kInvalidData,       // stored data that is corrupt
  kPermissionDenied,  // EACCES/EPERM, or a file whose owner or mode is refused
  kAlreadyExists,     // EEXIST
  kWouldBlock,        // EWOULDBLOCK/EAGAIN (a lock held elsewhere)
  kTimedOut,          // a deadline passed
  kUnavailable,       // no consistent view could be had (a writer kept changing it); retry
  kUnsupported,       // not available on this platform or build
  kUsage,             // a command-line usage error (exit status 2)
  kHelp,              // help or version text was requested (exit status 0)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : chain_{std::move(message)}, kind_(kind) {}

  // An error for a failed system call: the message is the OS text with its number, as
  // "No such file or directory (os error 2)"; the kind follows the errno.
  static Error os(int errnum);
  // The OS error wrapped in one context message ("open /x" caused by the OS text).
  static Error os(int errnum, std::string context) {
    return os(errnum).context(std::move(context));
  }

  // Adds an outer context message; the previous outermost message becomes its first cause.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;
  // The same error without its outermost message, kind and errno kept; an error of one message
  // stays as it is. For a caller that words a step its own way rather than the callee's.
  Error cause() &&;

  // Outermost message first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }
  ErrorKind kind() const { return kind_; }
  // The errno of the innermost cause, 0 when it did not come from a system call.
  int os_errno() const { return errno_; }

  // The whole chain on one line, "outer: cause: root", for log fields.
  std::string one_line() const;
  // The process's report of a failed run: "Error: outer", then when there are causes an empty
  // line, "Caused by:" and each cause indented four spaces, numbered when there are several.
  // Ends with a newline.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  int errno_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// `return fail("bad {}", x);` in a function returning Result<T>.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// The current errno (or the one given) with a context message.
std::unexpected<Error> fail_os(std::string context, int errnum);

// Adds context to the error of a Result, leaving a value untouched:
//   `return with_context(read_x(), "read x");`
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (r) return r;
  return std::unexpected(std::move(r.error()).context(std::move(outer)));
}

}  // namespace tervak

// Early return on error, for Result<void> and for results whose value is not needed.
#define TERVAK_TRY(expr)                                                          \
  do {                                                                            \
    auto tervak_try_r_ = (expr);                                                  \
    if (!tervak_try_r_) return std::unexpected(std::move(tervak_try_r_.error())); \
  } while (0)

// Same, adding a context message (any expression yielding std::string).
#define TERVAK_TRY_CTX(expr, ctx)                                                              \
  do {                                                                                         \
    auto tervak_try_r_ = (expr);                                                               \
    if (!tervak_try_r_) return std::unexpected(std::move(tervak_try_r_.error()).context(ctx)); \
  } while (0)

#define TERVAK_CONCAT_INNER_(a, b) a##b
#define TERVAK_CONCAT_(a, b) TERVAK_CONCAT_INNER_(a, b)

// `TERVAK_ASSIGN_OR_RETURN(auto x, expr);` (or an existing `x`) unwraps the value of a Result,
// or returns its error from the enclosing function. The optional third argument is a context
// message added to the error. The temporary's name is unique per line, so several may share a
// scope. (A structured binding's comma would split the arguments: bind a name, then unpack it.)
#define TERVAK_ASSIGN_OR_RETURN(...) \
  TERVAK_AOR_PICK_(__VA_ARGS__, TERVAK_AOR_CTX_, TERVAK_AOR_PLAIN_, unused)(__VA_ARGS__)
#define TERVAK_AOR_PICK_(a, b, c, name, ...) name
#define TERVAK_AOR_PLAIN_(lhs, expr) \
  TERVAK_AOR_IMPL_(lhs, expr, TERVAK_CONCAT_(tervak_aor_r_, __LINE__), )
#define TERVAK_AOR_CTX_(lhs, expr, ctx) \
  TERVAK_AOR_IMPL_(lhs, expr, TERVAK_CONCAT_(tervak_aor_r_, __LINE__), .context(ctx))
#define TERVAK_AOR_IMPL_(lhs, expr, tmp, ctx_call)                   \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp.error()) ctx_call); \
  lhs = std::move(*tmp)
