// The process of tervak-ctl: the program body is ctl::run_main (see ctl/entry.h).
#include "ctl/entry.h"
#include "platform/process_main.h"

int main(int argc, char** argv) {
  return tervak::platform::process_main(
      argc, argv, [](const std::vector<std::string>& args) { return tervak::ctl::run_main(args); });
}
