// Prints where platform::paths::helper_program finds the helper named by its argument.
#include <cstdio>

#include "platform/paths.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto found = platform::paths::helper_program(argv[1]);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return 1;
  }
  std::printf("%s\n", found->c_str());
  return 0;
}
