// Process entry: the web view's environment first, then the application.
#include "lib/run.hpp"

int main() {
  quorbin_lib::prepare_webkit_environment();
  quorbin_lib::run();
}
