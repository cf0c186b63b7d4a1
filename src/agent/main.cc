// The process of tervak-enforcer: the program body is agent::run_main (see agent/entry.h). Its
// failure goes where standard error goes, at the journal's err priority under a service manager.
#include "agent/entry.h"
#include "cli/exit.h"
#include "platform/diag.h"

int main(int argc, char** argv) {
  return tervak::cli::process_main(
      argc, argv,
      [](const std::vector<std::string>& args) { return tervak::agent::run_main(args); },
      tervak::diag::write_failure);
}
