// The failure and exit path of both programs. A program body returns Result<void>, and the
// process turns it into output and an exit status:
//   success                          -> 0
//   error of kind kHelp              -> its message on standard output, 0
//   error of kind kUsage             -> its message on standard error, 2
//   any other error                  -> Error::report() ("Error: ...") on standard error, 1
// Only the command-line parse may claim the help and usage statuses: its stop becomes an error
// through `as_result`, and every later failure passes through `as_failure`.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/program.h"
#include "core/error.h"

namespace tervak::cli {

// The error of a parse stop: its text, of kind kHelp or kUsage.
Error stop_error(ParseStop stop);

// The parse's command, or its stop as the error above.
template <typename T>
Result<T> as_result(std::expected<T, ParseStop> parsed) {
  if (!parsed) return std::unexpected(stop_error(std::move(parsed.error())));
  return std::move(*parsed);
}

// `e` with its chain unchanged, but of kind kOther when it claimed kHelp or kUsage; any other
// kind is kept.
Error as_failure(Error e);

// Writes the text of a failure or a usage error where standard error goes.
using FailureWriter = std::function<void(std::string_view text)>;

// Runs `body` over the process arguments (program name first; none when argc is 0) and
// returns the exit status above, having written the text. An exception escaping `body` is
// reported as a failure. The text of a failure or usage error goes through `write_failure`
// (a program under a service manager gives it the journal's priority there), or to standard
// error as it is when none is given.
int process_main(int argc, char** argv,
                 const std::function<Result<void>(const std::vector<std::string>&)>& body,
                 const FailureWriter& write_failure = {});

}  // namespace tervak::cli
