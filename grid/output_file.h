#ifndef VARNELO_GRID_OUTPUT_FILE_H
#define VARNELO_GRID_OUTPUT_FILE_H

// A std::ostream onto an output file written under a temporary name and renamed into place by
// commit() (see temporary_files.h), for writers that format through streams (the POV-Ray scenes).
// Opening or committing a file that cannot be written throws Error naming it; a file never
// committed disappears with the object.

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "grid/temporary_files.h"

namespace varnelo {

class OutputFile : public std::ostream {
 public:
  OutputFile();  // not open: output goes nowhere until open()
  explicit OutputFile(const std::string& fileName);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void open(const std::string& fileName);
  bool isOpen() const { return temporary_ != nullptr; }
  // Flushes, closes and renames the file into place; throws Error on any failed write.
  void commit();

 private:
  std::filebuf buffer_;
  std::unique_ptr<TemporaryFile> temporary_;
};

}  // namespace varnelo

#endif
