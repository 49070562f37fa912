#include "grid/console.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

namespace varnelo {

namespace {
std::unique_ptr<std::ofstream>& logFile() {
  static std::unique_ptr<std::ofstream> file;
  return file;
}
}  // namespace

std::ostream& errorLog() {
  auto& file = logFile();
  if (file && file->is_open()) return *file;
  return std::cerr;
}

bool openErrorLog(const char* fileName) {
  auto file = std::make_unique<std::ofstream>(fileName, std::ios::out | std::ios::trunc);
  if (!file->is_open()) return false;
  logFile() = std::move(file);
  return true;
}

void closeErrorLog() {
  auto& file = logFile();
  if (file) file->flush();
  file.reset();
}

void fatalExit() {
  std::cout.flush();
  std::fflush(stdout);
  errorLog().flush();
  std::exit(-1);
}

}  // namespace varnelo
