#ifndef VARNELO_TESTS_ICOSPHERE_H
#define VARNELO_TESTS_ICOSPHERE_H

// A closed, outward-oriented icosphere for mesh tests: 20 * 4^levels triangles.

#include <array>
#include <string>
#include <vector>

namespace varnelo::test {

struct TriangleMesh {
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<int, 3>> triangles;
  // Enclosed volume by the divergence theorem (positive for outward orientation).
  double enclosedVolume() const;
  std::string toOff() const;  // "%.7f" coordinates
};

TriangleMesh makeIcosphere(double radius, int levels, const std::array<double, 3>& centre);

}  // namespace varnelo::test

#endif
