// The outcome of a command-line parse that produced no command: shared by both programs.
#pragma once

#include <string>

namespace tervak::agent {

// Why parsing produced no command.
struct ParseStop {
  enum class Kind {
    kUsage,  // a bad command line, or no arguments at all
    kHelp,   // help or version text was asked for
  };
  Kind kind;
  // The parser's own message: one line for a usage error, the help or version text otherwise.
  std::string message;
  // Everything to print: for kUsage the message with the usage line (or the whole help text
  // when there were no arguments), for kHelp the requested text. Ends with a newline.
  std::string text;
};

}  // namespace tervak::agent
