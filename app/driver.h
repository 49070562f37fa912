#ifndef VARNELO_APP_DRIVER_H
#define VARNELO_APP_DRIVER_H

namespace varnelo {

// The whole program: command line, settings, grid, surface factory, run, saving, summary and
// tear-down. Returns the exit status: 0 for a complete run, 2 for a usage error and 255 for any
// error (printed as an ERROR line, with the run's temporary files removed). SIGINT and SIGTERM
// end the process with 130 and 143.
int runDriver(int argc, char** argv);

}  // namespace varnelo

#endif
