#ifndef VARNELO_GRID_CONSOLE_H
#define VARNELO_GRID_CONSOLE_H

// Console and error-log conventions shared by every subsystem.
//
// A console message is written as a line break, a tag and the text, e.g.
//   std::cout << INFO << "Read " << n << " atoms";
// Steps announced with "..." are completed on the same line by `std::cout << "ok!"`.

#include <cstdio>
#include <iosfwd>
#include <string>

namespace varnelo {

constexpr const char* INFO = "\n <<INFO>> ";
constexpr const char* WARNING = "\n <<WARNING>> ";
constexpr const char* ERR = "\n <<ERROR>> ";
constexpr const char* REMARK = "\n <<REMARK>> ";

// Bare tags without the leading line break, for C formatted output ("%s" arguments).
constexpr const char* INFO_TAG = " <<INFO>> ";
constexpr const char* WARNING_TAG = " <<WARNING>> ";
constexpr const char* ERROR_TAG = " <<ERROR>> ";

constexpr const char* PROGRAM_NAME = "Varnelo";
constexpr const char* PROGRAM_VERSION = "0.3.1";

// The process-wide error log ("stderror.txt"). Until openErrorLog() succeeds it is standard error.
// Writers on worker threads must hold their surface's messageMutex.
std::ostream& errorLog();
bool openErrorLog(const std::string& fileName = "stderror.txt");
void closeErrorLog();
// Name of the open error log ("" while it is standard error).
const std::string& errorLogName();

// Every WARNING tag written to the error log is counted (run record count "warnings"); the driver
// ends the run with one console line giving the count. logWarning() writes the tag and returns
// the log for the text:  logWarning() << "Approximating bgp with grid point";
std::ostream& logWarning();

}  // namespace varnelo

#endif
