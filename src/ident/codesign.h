// The Mach-O publisher: the platform's code-signing tool is run on the file and the signer's
// name is read from what it prints. On a system without the tool starting it fails and there is
// no publisher; the runner and the parser stay whole so both are exercised with a stand-in tool.
//
// Never treated as a verified signer. Thread-safe: each call owns its child process and pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervak::ident {

inline constexpr char kCodesignTool[] = "/usr/bin/codesign";

// Which tool to run and how long to let it run. Production uses the defaults; tests point
// `tool` at a script of their own and may shorten the deadline.
struct CodesignTool {
  std::string tool = kCodesignTool;
  std::chrono::milliseconds deadline{3000};
  std::chrono::milliseconds poll{20};
};

// Runs `<tool> -dv --verbose=2 -- <path>` with standard input and output on the null device and
// standard error piped back, and returns what it wrote on standard error once it has exited.
// None when `path` (links followed) is not a regular file, the tool cannot be started, it is
// still running at the deadline (it is then killed and reaped), or its text is not UTF-8. The
// exit status is not examined. Standard error is read only after the exit, so a tool that fills
// the pipe blocks until the deadline and yields none.
std::optional<std::string> codesign(const std::string& path, const CodesignTool& tool = {});

// The publisher in the tool's text: the first "Authority=" line's value, else the value of the
// last "TeamIdentifier=" line that is not "not set", else none. Values are trimmed.
std::optional<std::string> macho_publisher(std::string_view codesign_text);

}  // namespace tervak::ident
