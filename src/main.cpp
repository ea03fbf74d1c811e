// Process entry: the web view's environment first, then the application.
#include <malloc.h>

#include "lib/run.hpp"

int main() {
  // Large buffers (a long reply's text, a listing's records) come from their own mappings and
  // go back to the system when freed; glibc would otherwise raise this bound after the first
  // large free and keep later ones in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  quorbin_lib::prepare_webkit_environment();
  quorbin_lib::run();
}
