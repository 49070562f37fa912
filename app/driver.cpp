#include "app/driver.h"

namespace varnelo {

int runDriver(int, char**) { return 0; }

}  // namespace varnelo
