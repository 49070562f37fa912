/*
 * Gives the fuzz targets a temporary working directory and a silenced standard output, set up once
 * per process, and writes each input there as a file.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace varnelo::fuzz {

void initialize() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string pattern = (std::filesystem::temp_directory_path() / "varnelo-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
  if (mkdtemp(pattern.data())) std::filesystem::current_path(pattern);
  if (!std::getenv("VARNELO_FUZZ_VERBOSE")) {
    std::cout.setstate(std::ios::badbit);
    std::freopen("/dev/null", "w", stdout);
  }
}

std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  initialize();
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return name;
}

}  // namespace varnelo::fuzz
