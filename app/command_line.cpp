/*
 * Turns argv into a CommandLine in one left-to-right pass and builds the help text. An argument is
 * a positional, a flag that ends the pass, or an option whose value is checked and stored. Bad
 * usage does not throw: it comes back as Action::UsageError with a message for the caller to
 * print. Overrides are checked for shape only and kept in order; whether a key exists is not
 * looked at here.
 */
#include "app/command_line.h"

namespace varnelo {

namespace {

void trim(std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  // A non-blank character exists at this point, so the second search cannot fail: " a b " gives
  // first 1, last 3 and a length of 3.
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "KEY=VALUE" with a non-empty key; surrounding blanks are trimmed as in the parameter file.
bool splitOverride(const std::string& text, std::pair<std::string, std::string>& out) {
  // The first '=' splits, so a value may hold more of them: "K=a=b" gives K and "a=b".
  const std::size_t at = text.find('=');
  if (at == std::string::npos) return false;
  std::string key = text.substr(0, at), value = text.substr(at + 1);
  trim(key);
  trim(value);
  // Checked after trimming, so " K =1" passes while "A B=1" is refused for its inner blank.
  if (key.empty() || key.find_first_of(" \t#") != std::string::npos) return false;
  out = {key, value};
  return true;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  // Returns a copy of the line, so options stored before the error stay set beside it.
  auto usageError = [&line](const std::string& what) {
    line.action = CommandLine::Action::UsageError;
    line.error = what;
    return line;
  };
  bool optionsEnded = false;
  std::vector<std::string> positional;
  for (int a = 1; a < argc; ++a) {
    const std::string argument = argv[a];
    // A lone "-" and an empty argument count as positional, as does everything after "--".
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (argument == "-V" || argument == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    // Options with a value: "-i FILE", "--input FILE" or "--input=FILE".
    std::string name = argument, value;
    bool inlineValue = false;
    // Only long options split at '='; "-i=a" keeps its whole text as the name and is refused as
    // unknown below.
    if (argument.compare(0, 2, "--") == 0) {
      const std::size_t equals = argument.find('=');
      if (equals != std::string::npos) {
        name = argument.substr(0, equals);
        value = argument.substr(equals + 1);
        inlineValue = true;
      }
    }
    // Checked before a value is fetched, so the last branch below can only be --set.
    if (name != "-i" && name != "--input" && name != "-o" && name != "--output-dir" && name != "--set")
      return usageError("unknown option " + argument);
    if (!inlineValue) {
      if (a + 1 >= argc) return usageError("option " + name + " needs a value");
      // The next argument is taken as it stands, even one starting with '-', and the loop then
      // skips it.
      value = argv[++a];
    }
    if (name == "-i" || name == "--input") {
      // An empty name means "not given" in CommandLine, so "--input=" must not get through.
      if (value.empty()) return usageError("option " + name + " needs a file name");
      line.inputFile = value;
    } else if (name == "-o" || name == "--output-dir") {
      if (value.empty()) return usageError("option " + name + " needs a folder name");
      line.outputDirectory = value;
    } else {
      std::pair<std::string, std::string> entry;
      if (!splitOverride(value, entry)) return usageError("--set needs KEY=VALUE, got \"" + value + "\"");
      line.overrides.push_back(entry);
    }
  }
  // Without positionals the default name stays and the flag stays false, which lets the caller
  // tell a default from the same name typed out.
  if (!positional.empty()) {
    line.parameterFile = positional[0];
    line.parameterFileGiven = true;
    line.extraArguments.assign(positional.begin() + 1, positional.end());
  }
  return line;
}

std::string usageText() {
  std::string text;
  text += "Usage: varnelo [options] [parameter-file]\n";
  text += "\n";
  text += "Computes the molecular surface of a set of atoms on a cubic grid. Settings come from the\n";
  text += "parameter file (default ";
  text += DEFAULT_PARAMETER_FILE;
  text += " in the working folder), then from --set.\n";
  text += "\n";
  text += "Options:\n";
  text += "  -h, --help             print this help and exit\n";
  text += "  -V, --version          print the version and exit\n";
  text += "  -i, --input FILE       atom file (overrides XYZR_FileName); with --input the parameter\n";
  text += "                         file may be absent: its keys then keep their defaults\n";
  text += "  -o, --output-dir DIR   write every output file (stderror.txt included) into DIR,\n";
  text += "                         created if missing; input paths stay relative to the working folder\n";
  text += "      --set KEY=VALUE    set a parameter-file key (repeatable; wins over the file)\n";
  text += "\n";
  text += "The keys, their types and defaults are listed in the README (section \"Parameter file\").\n";
  text += "Exit status: 0 success, 2 usage error, 255 error, 130/143 interrupted (SIGINT/SIGTERM).\n";
  return text;
}

}  // namespace varnelo
