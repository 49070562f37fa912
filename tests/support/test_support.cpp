/*
 * Gives tests a private working directory, small file helpers and a way to run the program as a
 * child process. ScratchDirectory changes the current directory of the whole process, so relative
 * paths resolve inside it until its destructor restores the old one. runProgram goes through a
 * shell and gathers output and exit status.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace varnelo::test {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "varnelo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch directory");
  path_ = pattern;
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Leaves the directory before deleting it; the error_code overloads report failures without
  // throwing from the destructor.
  fs::current_path(previous_, ignored);
  fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool fileExists(const std::string& path) { return fs::exists(path); }

void writeAtoms(const std::string& path, const std::vector<Atom>& atoms) {
  std::ofstream out(path);
  // Seventeen significant digits let a double survive the round trip through text.
  out.precision(17);
  for (const Atom& a : atoms) out << a.pos[0] << " " << a.pos[1] << " " << a.pos[2] << " " << a.radius << "\n";
}

RunResult runProgram(const std::string& directory, const std::vector<std::string>& arguments,
                     int timeLimitSeconds) {
  std::string command = "cd '" + directory + "' && timeout -s KILL " + std::to_string(timeLimitSeconds) + " '" +
                        std::string(VARNELO_BINARY) + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  // The pipe is drained to its end first, so a child with much output cannot block while being
  // waited for.
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

std::string dataFile(const std::string& name) { return std::string(VARNELO_DATA_DIR) + "/" + name; }

}  // namespace varnelo::test
