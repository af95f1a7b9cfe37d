// kelto: applies the module's tone-mapping kernels to PAM images and shows
// what a module declares. See `kelto --help`.
#include <iostream>
#include <string>
#include <vector>

#include "tool/commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = kelto::runKelto(args, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "kelto: cannot write to standard output.\n";
    return 1;
  }
  return status;
}
