// The process of tervak-ctl: the program body is ctl::run_main (see ctl/entry.h). Its failure
// goes where standard error goes, at the journal's err priority when a unit runs it.
#include "cli/exit.h"
#include "ctl/entry.h"
#include "platform/diag.h"

int main(int argc, char** argv) {
  return tervak::cli::process_main(
      argc, argv, [](const std::vector<std::string>& args) { return tervak::ctl::run_main(args); },
      tervak::diag::write_failure);
}
