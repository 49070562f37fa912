#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "app/driver.h"
#include "grid/console.h"
#include "grid/error.h"
#include "grid/temporary_files.h"

namespace {

// Last resort for an exception that escapes a worker thread, where no handler can catch it: the
// temporaries removed, the message and status 255 instead of an abort.
[[noreturn]] void reportUncaught() {
  varnelo::removeTemporaries();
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
  return varnelo::runDriver(argc, argv);
}
