#ifndef VARNELO_APP_COMMAND_LINE_H
#define VARNELO_APP_COMMAND_LINE_H

// The command line: varnelo [options] [parameter-file]

#include <string>
#include <utility>
#include <vector>

namespace varnelo {

constexpr const char* DEFAULT_PARAMETER_FILE = "surfaceConfiguration.prm";

struct CommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  std::string error;  // what is wrong, for UsageError

  std::string parameterFile = DEFAULT_PARAMETER_FILE;
  bool parameterFileGiven = false;
  std::vector<std::string> extraArguments;  // positional arguments after the parameter file
  std::string inputFile;                    // -i/--input, empty when not given
  std::string outputDirectory;              // -o/--output-dir, empty when not given
  std::vector<std::pair<std::string, std::string>> overrides;  // --set KEY=VALUE, in order
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text printed by --help (and, on standard error, after a usage error).
std::string usageText();

}  // namespace varnelo

#endif
