#include <cstdio>
#include <iostream>
#include <new>

#include "app/driver.h"
#include "grid/console.h"
#include "grid/error.h"

int main(int argc, char** argv) {
  // Line-buffered console, so that progress reaches pipelines (and log timestamps) as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  // Unwinding to here runs the destructors that remove half-written temporaries.
  try {
    return varnelo::runDriver(argc, argv);
  } catch (const varnelo::Error& error) {
    std::cout << varnelo::ERR << error.what();
    for (const std::string& remark : error.remarks()) std::cout << varnelo::REMARK << remark;
  } catch (const std::bad_alloc&) {
    std::cout << varnelo::ERR << "Not enough memory to complete the run";
  }
  std::cout << "\n";
  varnelo::fatalExit();
}
