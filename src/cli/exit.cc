/*
 * Turns the result of a program body into text on one stream and an exit status. The error's kind
 * alone picks both, which is why as_failure strips the two kinds reserved for the command-line
 * parse from later errors. Standard output is flushed before failure text is written, so the two
 * keep their order.
 */
#include "cli/exit.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

namespace tervak::cli {

namespace {

// fwrite, not fputs: argument text may carry NUL bytes into a message.
void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Error stop_error(ParseStop stop) {
  return Error(std::move(stop.text),
               stop.kind == ParseStop::Kind::kHelp ? ErrorKind::kHelp : ErrorKind::kUsage);
}

// The chain is rebuilt from its last entry outward: {a, b, c} starts as c, then gains b, then a. A
// one-entry chain skips the loop.
Error as_failure(Error e) {
  if (e.kind() != ErrorKind::kHelp && e.kind() != ErrorKind::kUsage) return e;
  const auto& chain = e.chain();
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

int process_main(int argc, char** argv,
                 const std::function<Result<void>(const std::vector<std::string>&)>& body,
                 const FailureWriter& write_failure) {
  const auto to_stderr = [&](std::string_view text) {
    // Whatever the body left buffered here must come out before text that the writer may send
    // another way.
    std::fflush(stderr);
    if (write_failure) {
      write_failure(text);
    } else {
      put(stderr, text);
    }
  };
  try {
    const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
    const auto result = body(args);
    std::fflush(stdout);
    if (result) return 0;
    const Error& e = result.error();
    switch (e.kind()) {
      case ErrorKind::kHelp:
        put(stdout, e.message());
        return 0;
      case ErrorKind::kUsage:
        to_stderr(e.message());
        return 2;
      default:
        to_stderr(e.report());
        return 1;
    }
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, it still ends as a reported failure.
    to_stderr(Error(e.what()).report());
    return 1;
  }
}

}  // namespace tervak::cli
