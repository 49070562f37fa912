// The run summary: valid JSON whose grid geometry, volume and cavities agree with the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "support/test_support.h"

namespace varnelo {
namespace {

// The text after `"key": ` (first occurrence after `from`).
std::string valueOf(const std::string& json, const std::string& key, std::size_t from = 0) {
  const std::string tag = "\"" + key + "\": ";
  const std::size_t at = json.find(tag, from);
  if (at == std::string::npos) return "";
  // Returns everything from the value to the end of the document, not the value alone. Callers cut
  // it themselves, or pass it back in to look for a key inside a nested object.
  return json.substr(at + tag.size());
}

double numberOf(const std::string& json, const std::string& key) {
  const std::string text = valueOf(json, key);
  // strtod stops where the number ends, so the trailing document does no harm. A missing key gives
  // NAN, which compares false with everything and so fails the checks.
  return text.empty() ? NAN : std::strtod(text.c_str(), nullptr);
}

// The numbers of the array value of `key` (flat arrays only).
std::vector<double> arrayOf(const std::string& json, const std::string& key) {
  std::string text = valueOf(json, key);
  // Drops the brackets: "[1, 2], ..." has its "]" at 5, so four characters from position 1 leave
  // "1, 2". The key must be present, because substr(1) on an empty string throws.
  text = text.substr(1, text.find(']') - 1);
  std::vector<double> values;
  std::istringstream in(text);
  std::string item;
  // Blank items are skipped, so an empty array gives an empty vector rather than a zero.
  while (std::getline(in, item, ','))
    if (item.find_first_not_of(" \n") != std::string::npos) values.push_back(std::strtod(item.c_str(), nullptr));
  return values;
}

double consoleNumber(const std::string& output, const std::string& before) {
  const std::size_t at = output.find(before);
  return at == std::string::npos ? NAN : std::strtod(output.c_str() + at + before.size(), nullptr);
}

// Fibonacci points on a sphere of radius 6: balls of radius 1.6 that close a hollow shell.
std::vector<Atom> hollowShell() {
  std::vector<Atom> atoms;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    // z runs from 0.995 down to -0.995 in equal steps, r is the radius of the unit sphere at that
    // height, and t turns by the golden angle. Each point has about 4 pi 36 / 200 = 2.3 A^2 to
    // itself, a spacing near 1.5 A, so balls of radius 1.6 overlap.
    const double z = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - z * z), t = i * M_PI * (3 - std::sqrt(5.0));
    atoms.push_back(Atom{{6 * r * std::cos(t) + 10, 6 * r * std::sin(t) - 3, 6 * z + 0.25}, 1.6});
  }
  return atoms;
}

struct SummaryCase {
  const char* name;
  double fillBelow;  // cavities up to this volume are filled
  bool filled;
};

class RunSummary : public testing::TestWithParam<SummaryCase> {};

TEST_P(RunSummary, AgreesWithTheRunAndIsValidJson) {
  const SummaryCase& c = GetParam();
  test::ScratchDirectory dir;
  const std::vector<Atom> atoms = hollowShell();
  test::writeAtoms(dir.file("shell.xyzr"), atoms);
  const double scale = 3;
  // No Surface is set here, so the run uses the default, and the summary takes its "skin" prefix
  // from that.
  const test::RunResult run = test::runProgram(
      dir.path(), {"-i", "shell.xyzr", "--set", "Grid_scale=3", "--set", "Build_epsilon_maps=true", "--set",
                   "Build_status_map=true", "--set", "Cavity_Detection_Filling=true", "--set",
                   "Project_boundary_grid_points=true", "--set", "Triangulation=true", "--set",
                   "Conditional_Volume_Filling_Value=" + std::to_string(c.fillBelow)});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::string json = test::readFile(dir.file("skin.summary.json"));
  ASSERT_FALSE(json.empty());

  // The syntax check needs python3 and is passed over where it is not installed; the value checks
  // below run either way.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("python3 -m json.tool '" + dir.file("skin.summary.json") + "' >/dev/null").c_str()), 0)
        << json;
  }

  // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
  EXPECT_EQ(valueOf(json, "version").rfind("\"0.3.1\",", 0), 0u);
  // to_string writes six decimals, and "11.400000" parses back to the same double as 11.4, so
  // equality holds.
  EXPECT_EQ(numberOf(json, "Conditional_Volume_Filling_Value"), c.fillBelow);
  EXPECT_EQ(valueOf(json, "Surface").rfind("\"skin\"", 0), 0u);

  // Grid: n from the console, origin = centre of the atoms' box - (n - 1) / 2 spacings, exactly.
  const int n = static_cast<int>(consoleNumber(run.output, " <<INFO>> Grid is "));
  EXPECT_EQ(arrayOf(json, "n"), (std::vector<double>{double(n), double(n), double(n)}));
  EXPECT_EQ(numberOf(json, "spacing"), 1 / scale);
  const std::vector<double> origin = arrayOf(json, "origin");
  ASSERT_EQ(origin.size(), 3u);
  for (int d = 0; d < 3; ++d) {
    double lo = 1e100, hi = -1e100;
    // The box includes the radii, as the grid is centred on the balls and not on their centres.
    // With n = 61 the origin would lie 60 / 6 = 10 A below the box centre.
    for (const Atom& a : atoms) {
      lo = std::min(lo, a.pos[d] - a.radius);
      hi = std::max(hi, a.pos[d] + a.radius);
    }
    EXPECT_NEAR(origin[d], (lo + hi) / 2 - (n - 1) / (2 * scale), 1e-12) << d;
  }

  const double volume = consoleNumber(run.output, "triple ray-casting ");
  // The console gives the volume with limited digits, hence a relative tolerance here where the
  // spacing is compared exactly.
  EXPECT_NEAR(numberOf(json, "volume"), volume, 1e-5 * volume);
  EXPECT_GT(numberOf(json, "area"), 0);
  EXPECT_GT(numberOf(json, "bgp_count"), 0);

  // One inner void of about 370 A^3.
  EXPECT_EQ(numberOf(valueOf(json, "cavities"), "count"), 1);
  const std::vector<double> volumes = arrayOf(valueOf(json, "cavities"), "volumes");
  ASSERT_EQ(volumes.size(), 1u);
  // The bounds lie between the two filling limits, 11.4 and 1000, so the same void is kept in one
  // case and filled in the other.
  EXPECT_GT(volumes[0], 250);
  EXPECT_LT(volumes[0], 450);
  const std::string filled = valueOf(valueOf(json, "cavities"), "filled");
  // Cut at the first "]" so that a true or false later in the document cannot match.
  EXPECT_EQ(filled.substr(0, filled.find(']') + 1).find(c.filled ? "true" : "false") != std::string::npos, true)
      << json;
  EXPECT_EQ(numberOf(json, "approximated_rays"), 0);
  EXPECT_EQ(numberOf(json, "warnings"), 0);

  // Every driver phase is timed, and the total holds them all.
  double parts = 0;
  // Narrowing to the timings first keeps an equal key earlier in the summary from being read
  // instead.
  const std::string timings = valueOf(json, "timings");
  for (const char* phase : {"setup", "build_surface", "grid_maps", "save_maps", "triangulation"}) {
    const double t = numberOf(timings, phase);
    EXPECT_GE(t, 0) << phase;
    parts += t;
  }
  EXPECT_GE(numberOf(timings, "total"), parts);
  EXPECT_GT(numberOf(json, "peak_memory_mb"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cavities, RunSummary,
                         testing::Values(SummaryCase{"KeptVoid", 11.4, false}, SummaryCase{"FilledVoid", 1000, true}),
                         [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// An unknown surface kind ends the run with 255. The three names cover a summary under the
// rejected kind, under the default one and with no prefix.
TEST(RunSummaryFile, MeshPrefixAndFailedRunsWriteNone) {
  test::ScratchDirectory dir;
  test::writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  const test::RunResult failed = test::runProgram(dir.path(), {"-i", "atoms.xyzr", "--set", "Surface=nothing"});
  EXPECT_EQ(failed.exitStatus, 255);
  EXPECT_FALSE(test::fileExists(dir.file("nothing.summary.json")));
  EXPECT_FALSE(test::fileExists(dir.file("skin.summary.json")));
  EXPECT_FALSE(test::fileExists(dir.file("summary.json")));
}

}  // namespace
}  // namespace varnelo
