#ifndef VARNELO_TESTS_TEST_SUPPORT_H
#define VARNELO_TESTS_TEST_SUPPORT_H

// Shared helpers of the test suites: scratch directories, files, and running the program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid/atom.h"
#include "grid/error.h"

namespace varnelo::test {

// A fresh empty directory under the system temporary directory, removed by the destructor.
// While it lives the process works inside it (the program writes into the working directory).
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void writeAtoms(const std::string& path, const std::vector<Atom>& atoms);

struct RunResult {
  int exitStatus = -1;  // 0..255, or -1 when the program did not exit normally
  std::string output;   // standard output and standard error
};
// Runs the program in `directory` with the given arguments, under a time limit in seconds.
RunResult runProgram(const std::string& directory, const std::vector<std::string>& arguments,
                     int timeLimitSeconds = 300);

// What the Error thrown by `action` says: its message, then each remark on a line of its own;
// "" when it throws none.
template <class Action>
std::string errorOf(Action&& action) {
  try {
    action();
  } catch (const Error& error) {
    std::string text = error.what();
    for (const std::string& remark : error.remarks()) text += "\n" + remark;
    return text;
  }
  return "";
}

// Runs `action` with standard output captured and returns what it printed; an exception passes
// through with the capture released.
template <class Action>
std::string quiet(Action&& action) {
  testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Path of a molecule shipped in data/.
std::string dataFile(const std::string& name);

}  // namespace varnelo::test

#endif
