#ifndef VARNELO_GRID_TEMPORARY_FILES_H
#define VARNELO_GRID_TEMPORARY_FILES_H

// Output files are written under a temporary name ("<final>.part<pid>") and renamed into place
// once complete, so a run that fails or is interrupted never leaves a truncated file under its
// final name. Every live temporary is listed in a process-wide registry, so that the error path
// and the interrupt handler can remove them.
//
// The registry is a fixed table allocated with the program: the SIGINT/SIGTERM handler walks it
// with nothing but atomic loads and unlink(), both async-signal-safe.

#include <string>

namespace varnelo {

// One file under construction. The constructor registers the temporary name (the file itself is
// created by whoever writes it); the destructor removes the temporary unless it was committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string finalName);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& name() const { return temporary_; }
  const std::string& finalName() const { return final_; }

  // Renames the complete temporary to the final name; throws Error naming the final file (the
  // temporary is removed) when that fails.
  void commit();
  // Removes the temporary (a failed write); later calls and the destructor do nothing.
  void discard();

 private:
  std::string final_;
  std::string temporary_;
  int slot_ = -1;
  bool done_ = false;
};

// Removes every registered temporary (error path; safe to call more than once).
void removeTemporaries();
// Number of temporaries registered now (for tests).
int liveTemporaryCount();

// Installs SIGINT and SIGTERM handlers that remove the live temporaries, print one ERROR line and
// end the process with 128 + the signal number (130, 143), as shells report an interrupted job.
void installInterruptCleanup();

// "Cannot write file <name>" with the system's reason as remark, for the given errno value.
[[noreturn]] void throwWriteError(const std::string& fileName, int error);

}  // namespace varnelo

#endif
