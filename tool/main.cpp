// kelto: applies the module's local tone mapping to photographs (PNG, JPEG,
// PAM, PPM), builds and writes level maps, and shows what a module declares.
// See `kelto --help`.
#include <csignal>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tool/commands.hpp"
#ifdef KELTO_HAS_PREVIEW
#include "tool/preview/server.hpp"
#endif

int main(int argc, char** argv) {
  // A closed pipe on standard error or output (kelto ... 2>&1 | head) makes
  // a write fail with EPIPE instead of killing the program, so a batch goes
  // on and finishes its files; a file past the size limit (ulimit -f) makes
  // the write fail with EFBIG, reported, and its temporary file is removed.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
#ifdef KELTO_HAS_PREVIEW
  kelto::setPreviewRunner(&kelto::preview::runPreview);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = kelto::runKelto(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "kelto: cannot write to standard output.\n";
    return 1;
  }
  return status;
}
