#include <cstdio>
#include <iostream>

#include "app/driver.h"
#include "grid/console.h"
#include "grid/error.h"

int main(int argc, char** argv) {
  // Line-buffered console, so that progress reaches pipelines (and log timestamps) as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  try {
    return varnelo::runDriver(argc, argv);
  } catch (const varnelo::Error& error) {
    std::cout << varnelo::ERR << error.what();
    for (const std::string& remark : error.remarks()) std::cout << varnelo::REMARK << remark;
    std::cout << "\n";
    varnelo::fatalExit();
  }
}
