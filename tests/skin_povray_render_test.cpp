// The skin's POV-Ray scene rendered by POV-Ray itself: it must parse and render without any
// warning about its objects, and the picture must show the hyperboloid patches in their colours.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::readAtoms;

struct Image {
  int width = 0, height = 0;
  std::vector<double> rgb;  // 0..1, three per pixel
};

// Binary PPM (P6) with 8- or 16-bit samples; comment lines are skipped.
bool readPpm(const std::string& path, Image& image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  if (!(in >> magic) || magic != "P6") return false;
  int values[3];
  for (int& v : values) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    if (!(in >> v)) return false;
  }
  in.get();  // the single white space before the samples
  image.width = values[0];
  image.height = values[1];
  const int maxValue = values[2];
  const int bytes = maxValue > 255 ? 2 : 1;
  const std::size_t samples = static_cast<std::size_t>(image.width) * image.height * 3;
  std::vector<unsigned char> raw(samples * bytes);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return false;
  image.rgb.resize(samples);
  for (std::size_t k = 0; k < samples; ++k) {
    const int v = bytes == 1 ? raw[k] : raw[2 * k] * 256 + raw[2 * k + 1];
    image.rgb[k] = static_cast<double>(v) / maxValue;
  }
  return true;
}

// Pixels lit in the hue of a pure pigment (each channel 0 or 1): the lit channels equal, the
// others dark. Diffuse light from a white source keeps the hue, so this is exact up to rounding.
int pixelsOfColour(const Image& image, const int pigment[3]) {
  int count = 0;
  for (std::size_t p = 0; p + 2 < image.rgb.size(); p += 3) {
    const double* c = &image.rgb[p];
    double lit = 0;
    for (int k = 0; k < 3; ++k) lit = std::max(lit, c[k]);
    if (lit < 0.08) continue;
    bool match = true;
    for (int k = 0; k < 3; ++k) match = match && (pigment[k] ? c[k] > 0.9 * lit : c[k] < 0.05 * lit);
    count += match;
  }
  return count;
}

TEST(SkinPovRayRender, SceneRendersCleanlyAndShowsThePatches) {
  ASSERT_EQ(std::system("command -v povray > /dev/null 2>&1"), 0)
      << "POV-Ray is not installed: the scene cannot be checked (apt-get install povray)";
  test::ScratchDirectory scratch;
  resetRandomUniform();
  KorvaneShared grid(2, 80, readAtoms(dataFile("tetra4.xyzr")), false, false);
  SkinSurface skin(&grid);
  skin.setShrinkFactor(0.45);
  skin.savePovRay = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(skin.buildSurface());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(test::fileExists("skin.pov"));

  const int status = std::system("povray +W160 +H120 -D +A0.0 +FP -Iskin.pov -Oout.ppm > povray.log 2>&1");
  const std::string log = test::readFile("povray.log");
  ASSERT_TRUE(WIFEXITED(status)) << log;
  ASSERT_EQ(WEXITSTATUS(status), 0) << log;
  // The header has no #version and no assumed_gamma, which POV-Ray 3.7 reports; nothing else
  // may be reported.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool warning = line.find("Warning:") != std::string::npos;
    const bool error = line.find("Error") != std::string::npos;
    if (!warning && !error) continue;
    const bool expected = line.find("#version") != std::string::npos || line.find("assumed_gamma") != std::string::npos;
    EXPECT_TRUE(expected) << line;
  }

  Image image;
  ASSERT_TRUE(readPpm(scratch.file("out.ppm"), image)) << log;
  ASSERT_EQ(image.width, 160);
  ASSERT_EQ(image.height, 120);
  const int yellow[3] = {1, 1, 0}, magenta[3] = {1, 0, 1}, green[3] = {0, 1, 0};
  EXPECT_GE(pixelsOfColour(image, yellow), 50) << "edge patches";
  EXPECT_GE(pixelsOfColour(image, magenta), 5) << "facet patches";
  EXPECT_GE(pixelsOfColour(image, green), 50) << "atom spheres";
  int background = 0;
  for (std::size_t p = 0; p + 2 < image.rgb.size(); p += 3) background += image.rgb[p] + image.rgb[p + 1] + image.rgb[p + 2] == 0;
  EXPECT_GT(background, image.width * image.height / 4);
}

}  // namespace
}  // namespace varnelo
