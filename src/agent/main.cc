// The process of tervak-enforcer: the program body is agent::run_main (see agent/entry.h).
#include "agent/entry.h"
#include "cli/exit.h"

int main(int argc, char** argv) {
  return tervak::cli::process_main(argc, argv, [](const std::vector<std::string>& args) {
    return tervak::agent::run_main(args);
  });
}
