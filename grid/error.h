#ifndef VARNELO_GRID_ERROR_H
#define VARNELO_GRID_ERROR_H

// The one error type of the library. Code that cannot go on throws an Error carrying the console
// message (without its "<<ERROR>>" tag) and, optionally, remarks that tell the user what to change.
// Only the application turns it into the console lines, the cleanup and exit status 255.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::vector<std::string> remarks = {})
      : std::runtime_error(message), remarks_(std::move(remarks)) {}

  const std::vector<std::string>& remarks() const { return remarks_; }

 private:
  std::vector<std::string> remarks_;
};

}  // namespace varnelo

#endif
