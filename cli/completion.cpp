// kelvane-completion OUTPUT: writes kelvane-cli's bash completion, made from
// its option table, to OUTPUT (run by the build; not installed).
#include <cstdio>
#include <fstream>

#include "CliOptions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvane-completion OUTPUT\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << kelvane::cli::BashCompletion();
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
