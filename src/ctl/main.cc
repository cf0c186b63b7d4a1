// The process of tervak-ctl: the program body is ctl::run_main (see ctl/entry.h).
#include "cli/exit.h"
#include "ctl/entry.h"

int main(int argc, char** argv) {
  return tervak::cli::process_main(
      argc, argv, [](const std::vector<std::string>& args) { return tervak::ctl::run_main(args); });
}
