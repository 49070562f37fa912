#ifndef VARNELO_FUZZ_SUPPORT_H
#define VARNELO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelo::fuzz {

// Silences the console (readers print a line per problem) and moves into a private scratch
// directory, once per process.
void initialize();
// Writes the input to `name` in the scratch directory and returns its path.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace varnelo::fuzz

#endif
