#include <cstdio>

#include "app/driver.h"

int main(int argc, char** argv) {
  // Line-buffered console, so that progress reaches pipelines (and log timestamps) as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  return varnelo::runDriver(argc, argv);
}
