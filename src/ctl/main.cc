// The process wrapper of tervak-ctl: runs the program and turns its result into output and an
// exit status (see ctl/entry.h).
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/entry.h"

namespace {

// fwrite, not fputs: argument text may carry NUL bytes into a message.
void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv, argv + (argc > 0 ? argc : 0));
    const auto result = tervak::ctl::run_main(args);
    std::fflush(stdout);
    if (result) return 0;
    const tervak::Error& e = result.error();
    switch (e.kind()) {
      case tervak::ErrorKind::kHelp:
        put(stdout, e.message());
        return 0;
      case tervak::ErrorKind::kUsage:
        put(stderr, e.message());
        return 2;
      default:
        put(stderr, e.report());
        return 1;
    }
  } catch (const std::exception& e) {
    put(stderr, tervak::Error(e.what()).report());
    return 1;
  }
}
