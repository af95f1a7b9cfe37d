// kelto_docs: writes the man page and the bash completion from the tool's
// option table at build time (not installed).
//   kelto_docs man OUT DATE
//   kelto_docs completion OUT
//   kelto_docs limits OUT        (the number options' types and ranges, JSON)
#include <fstream>
#include <iostream>
#include <string>

#include "tool/help.hpp"
#include "tool/options.hpp"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  if (what == "man" && argc == 4) {
    text = kelto::manPage(argv[3]);
  } else if (what == "completion" && argc == 3) {
    text = kelto::bashCompletion();
  } else if (what == "limits" && argc == 3) {
    text = kelto::optionLimitsJson();
  } else {
    std::cerr
        << "usage: kelto_docs man OUT DATE | kelto_docs completion OUT | kelto_docs limits OUT\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kelto_docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
