#ifndef VARNELO_APP_DRIVER_H
#define VARNELO_APP_DRIVER_H

namespace varnelo {

// The whole program: start-up, settings, grid, surface factory, run, saving and tear-down.
// Returns the exit status of a complete run (fatal errors end the process with -1).
int runDriver(int argc, char** argv);

}  // namespace varnelo

#endif
