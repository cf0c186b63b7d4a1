// The process wrapper shared by the programs: runs a program body over the process arguments
// and turns its result into output and an exit status.
//   success -> 0; help/version (ErrorKind::kHelp) -> text on stdout, 0;
//   usage error (ErrorKind::kUsage) -> the parser's text on stderr, 2;
//   any other error -> Error::report() on stderr ("Error: ..."), 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tervak::platform {

int process_main(int argc, char** argv,
                 const std::function<Result<void>(const std::vector<std::string>&)>& body);

}  // namespace tervak::platform
