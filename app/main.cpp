#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "app/driver.h"
#include "grid/console.h"
#include "grid/error.h"

namespace {

// Last resort for an exception that escapes a worker thread, where no handler can catch it: the
// message and status 255 instead of an abort.
[[noreturn]] void reportUncaught() {
  try {
    if (std::exception_ptr pending = std::current_exception()) std::rethrow_exception(pending);
    std::cout << varnelo::ERR << "Unexpected termination";
  } catch (const varnelo::Error& error) {
    std::cout << varnelo::ERR << error.what();
  } catch (const std::bad_alloc&) {
    std::cout << varnelo::ERR << "Not enough memory to complete the run";
  } catch (const std::exception& error) {
    std::cout << varnelo::ERR << "Cannot complete the run: " << error.what();
  } catch (...) {
    std::cout << varnelo::ERR << "Unexpected termination";
  }
  std::cout << "\n";
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(255);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(reportUncaught);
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
  } catch (const std::exception& error) {
    // A system resource ran out (threads, for one): still a message and status 255.
    std::cout << varnelo::ERR << "Cannot complete the run: " << error.what();
  }
  std::cout << "\n";
  varnelo::fatalExit();
}
