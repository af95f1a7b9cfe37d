// kelto: applies the module's local tone mapping to photographs (PNG, JPEG,
// PAM, PPM), builds and writes level maps, and shows what a module declares.
// See `kelto --help`.
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tool/commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = kelto::runKelto(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "kelto: cannot write to standard output.\n";
    return 1;
  }
  return status;
}
