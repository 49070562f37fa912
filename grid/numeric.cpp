/*
 * Advances one shared integer state per draw and scales it into (0, 1).
 */
#include "grid/numeric.h"

#include <cstdint>

namespace varnelo {

namespace {
constexpr std::int64_t kModulus = 2147483647;  // 2^31 - 1
constexpr std::int64_t kMultiplier = 16807;
constexpr std::int64_t kSeed = 1234;
std::int64_t state = kSeed;
}  // namespace

double randomUniform() {
  // The product stays below 2^46, so 64 bits suffice.
  state = (state * kMultiplier) % kModulus;
  return static_cast<double>(state) / static_cast<double>(kModulus);
}

void resetRandomUniform() { state = kSeed; }

}  // namespace varnelo
