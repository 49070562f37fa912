/*
 * Checks how parameter files become typed values and how those become Settings. Most cases pass
 * text through a helper that writes it to a scratch file and loads it, then read keys back with a
 * default whose type selects the conversion. Failures are compared by their message, caught
 * through errorOf. The Settings cases go one step further and redirect std::cout, because unknown
 * keys are reported there as warnings and not raised as errors.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "app/config_file.h"
#include "app/settings.h"
#include "grid/error.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::errorOf;

// Each case writes its file in its own scratch folder, removed at the end of the case.
ConfigFile parse(const std::string& text) {
  // The folder is removed on return, so the returned ConfigFile can't go back to the file; later
  // reads work only from what the constructor loaded.
  test::ScratchDirectory dir;
  test::writeFile(dir.file("config.prm"), text);
  return ConfigFile(dir.file("config.prm"), "=", "#", "EndConfigFile");
}


TEST(ConfigFile, ParsesKeysValuesCommentsAndBlankLines) {
  const ConfigFile c = parse(
      "\xEF\xBB\xBFGrid_scale = 2 # a remark\n"
      "\t Surface\t=  ses  \n"
      "Name = a value with spaces\n"
      "Twice = 1\n"
      "Twice = 2\n"
      "\n"
      "   \t\n"
      "Commented = kept\n"
      "# only a comment\n"
      "   # an indented comment\n"
      "Next = 3\r\n"
      "= empty key\n"
      "Equation = a = b\n"
      "Last = no newline");
  EXPECT_EQ(c.read("Grid_scale", 0.0), 2.0);  // the byte-order mark is not part of the key
  EXPECT_EQ(c.read("Surface", std::string()), "ses");
  EXPECT_EQ(c.read("Name", std::string()), "a value with spaces");
  // For a repeated key the last line wins.
  EXPECT_EQ(c.read("Twice", 0), 2);
  EXPECT_EQ(c.read("Commented", std::string()), "kept");
  // This line ends in "\r\n"; a carriage return left in the value would make it fail as a whole
  // number.
  EXPECT_EQ(c.read("Next", 0), 3);
  EXPECT_EQ(c.read("", std::string()), "empty key");
  // Only the first '=' splits the line; later ones belong to the value.
  EXPECT_EQ(c.read("Equation", std::string()), "a = b");
  EXPECT_EQ(c.read("Last", std::string()), "no newline");
  // Twice counts once although it is set on two lines, and the empty key counts as a key.
  EXPECT_EQ(c.keys().size(), 9u);
}

TEST(ConfigFile, LineWithoutDelimiterIsAnErrorNamingItsLine) {
  // This used to continue the value above: "false\ntrue" read as true.
  const std::string message = errorOf([] { parse("Build_epsilon_maps = false\ntrue\n"); });
  EXPECT_NE(message.find("Line 2 of "), std::string::npos) << message;
  EXPECT_NE(message.find("config.prm is not KEY = VALUE: \"true\""), std::string::npos) << message;
  EXPECT_NE(errorOf([] { parse("A = 1\n\n# c\nstray words # comment\n"); }).find("Line 4 of"), std::string::npos);
}

TEST(ConfigFile, EndMarkerStopsReading) {
  const ConfigFile c = parse("A = 1\nB = EndConfigFile\nC = 3\n");
  EXPECT_EQ(c.read("A", 0), 1);
  // The marker ends reading even in the middle of a line, so B is not stored with an empty or
  // partial value.
  EXPECT_FALSE(c.keyExists("B"));
  // Getting the default 7 and not 3 shows that the lines after the marker were not read.
  EXPECT_EQ(c.read("C", 7), 7);
  // "anything at all" has no delimiter and would raise an error if it were parsed.
  const ConfigFile d = parse("A = 1\nEndConfigFile\nanything at all\n");
  EXPECT_FALSE(d.keyExists("anything at all"));
  EXPECT_EQ(d.keys().size(), 1u);
}

TEST(ConfigFile, Booleans) {
  const ConfigFile c = parse(
      "f1 = false\nf2 = No\nf3 = n\nf4 = 0\nf5 = NONE\nf6 = F\nf7 = off\nf8 = OFF\n"
      "t1 = true\nt2 = yes\nt3 = 1\nt4 = on\nt5 =\nt6 = flase\nt7 = ON\n");
  // The default is the opposite of the expected result here and in the next loop, so a key that
  // was not found can't pass by accident.
  for (const char* key : {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"}) EXPECT_FALSE(c.read(key, true)) << key;
  // A value that is not one of the "false" words reads as true, including the empty t5 and the
  // misspelt "flase".
  for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}) EXPECT_TRUE(c.read(key, false)) << key;
  EXPECT_TRUE(c.read("absent", true));
}

TEST(ConfigFile, NumbersMustBeTheWholeValue) {
  const ConfigFile c = parse(
      "a = 2.5\nb = abc\nc = -5\nd = 42\ne =\ncomma = 2,5\nunit = 2.5 A\ncells = 42 cells\nfraction = 2.5\n"
      "spaced =   7   \nexp = 1e-3\n");
  EXPECT_EQ(c.read("a", 0.0), 2.5);
  // The default's type picks the conversion: 0u reads an unsigned, 0 an int and 0.0 a double.
  EXPECT_EQ(c.read("d", 0u), 42u);
  EXPECT_EQ(c.read("c", 0), -5);
  EXPECT_EQ(c.read("spaced", 0), 7);
  EXPECT_EQ(c.read("exp", 0.0), 1e-3);
  struct Bad {
    const char* key;
    int type;  // 0 double, 1 int, 2 unsigned
  };
  // Some values are bad only for the type asked: -5 reads as an int but not as an unsigned, and
  // 2.5 as a double but not as an int.
  for (const Bad bad : {Bad{"b", 0}, Bad{"e", 1}, Bad{"c", 2}, Bad{"comma", 0}, Bad{"unit", 0}, Bad{"cells", 2},
                        Bad{"fraction", 1}}) {
    const std::string message = errorOf([&] {
      if (bad.type == 0) c.read(bad.key, 0.0);
      if (bad.type == 1) c.read(bad.key, 0);
      if (bad.type == 2) c.read(bad.key, 0u);
    });
    // Reading the same key as a string needs no number, so it supplies the text the message should
    // quote. The scratch file's path follows "in " and differs by case, so only the beginning is
    // compared.
    const std::string expected =
        "Cannot read value \"" + c.read(bad.key, std::string()) + "\" of key " + bad.key + " in ";
    EXPECT_EQ(message.rfind(expected, 0), 0u) << bad.key << ": " << message;
  }
}

TEST(ConfigFile, MissingFileAndMissingKeyRaise) {
  EXPECT_EQ(errorOf([] { ConfigFile("/nonexistent/file.prm"); }), "Cannot read /nonexistent/file.prm");
  test::ScratchDirectory dir;
  test::writeFile(dir.file("run.prm"), "A = 1\n");
  const ConfigFile c(dir.file("run.prm"));
  // Called without a default, read treats the key as required and raises when it is absent.
  EXPECT_EQ(errorOf([&] { c.read("XYZR_FileName"); }), "Missing required key XYZR_FileName in " + dir.file("run.prm"));
  EXPECT_EQ(c.read("probe_radius", 1.4), 1.4);  // keys are case sensitive
}

TEST(ConfigFile, SetOverridesAndAddsKeys) {
  ConfigFile c = parse("Grid_scale = 2\n");
  c.set("Grid_scale", " 4 ");
  c.set("Surface", "ses");
  EXPECT_EQ(c.read("Grid_scale", 0.0), 4.0);
  EXPECT_EQ(c.read("Surface", std::string()), "ses");
  ConfigFile none = ConfigFile::empty("the command line");
  EXPECT_TRUE(none.keys().empty());
  // set accepts a value without knowing its type; the error comes only when the key is read as a
  // number. The text given to empty() then stands where a file name would.
  none.set("Grid_scale", "x");
  EXPECT_EQ(errorOf([&] { none.read("Grid_scale", 0.0); }),
            "Cannot read value \"x\" of key Grid_scale in the command line");
}

TEST(ConfigFile, TrimRemovesEveryWhitespaceKind) {
  // The space inside "value x" has to survive, as only the two ends are trimmed.
  std::string text = " \n\t\v\r\fvalue x\f\r\v\t\n ";
  ConfigFile::trim(text);
  EXPECT_EQ(text, "value x");
  std::string blank = " \t\n";
  ConfigFile::trim(blank);
  EXPECT_EQ(blank, "");
}

TEST(Settings, UnknownKeysAreNamedWithTheClosestKnownKey) {
  struct Case {
    const char* typed;
    const char* closest;
  };
  // The typed names differ from the known ones in letter case or by one missing letter.
  for (const Case c : {Case{"Grid_Scale", "Grid_scale"}, Case{"grid_perfil", "Grid_perfil"},
                       Case{"Probe_Radus", "Probe_Radius"}, Case{"Keep_Water", "Keep_Waters"},
                       Case{"Save_Eps_Maps", "Save_eps_maps"}, Case{"XYZR_Filename", "XYZR_FileName"}})
    EXPECT_EQ(closestSettingKey(c.typed), c.closest) << c.typed;

  ConfigFile config = parse("XYZR_FileName = a.xyzr\nGrid_Scale = 4\nRadius_File = r.txt\n");
  std::ostringstream captured;
  // std::cout must get its own buffer back before captured is destroyed, or later output would go
  // to a buffer that no longer exists.
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  const Settings s = readSettings(config);
  std::cout.rdbuf(previous);
  // 2.0 is the default; the file's 4 stands under the misspelt key.
  EXPECT_EQ(s.gridScale, 2.0);  // the misspelt key is not read
  EXPECT_EQ(s.radiusFile, "r.txt");
  EXPECT_NE(captured.str().find(" <<WARNING>> Unknown key Grid_Scale in " + config.fileName() +
                                " is ignored; the closest known key is Grid_scale"),
            std::string::npos)
      << captured.str();
  EXPECT_EQ(captured.str().find("Unknown key Radius_File"), std::string::npos);  // new keys are known
  EXPECT_EQ(captured.str().find("Unknown key XYZR"), std::string::npos);
}

TEST(Settings, EveryKnownKeyIsReadAndNoneIsUnknown) {
  // Setting every listed key to a value that differs from its default must change Settings: a
  // key in the list that readSettings never reads would leave it unchanged.
  ConfigFile config = ConfigFile::empty("test");
  // "7" suits several kinds of key at once: it is a number, a usable name, and true as a boolean
  // because it is not a "false" word. The keys set after the loop replace it where a particular
  // form is wanted, such as the three numbers of Grid_Center.
  for (const std::string& key : knownSettingKeys()) config.set(key, "7");
  config.set("XYZR_FileName", "a.xyzr");
  config.set("Surface", "ses");
  config.set("Grid_Center", "1 2 3");
  config.set("Map_Format", "dx");
  std::ostringstream captured;
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  const Settings s = readSettings(config);
  std::cout.rdbuf(previous);
  EXPECT_EQ(captured.str().find("Unknown key"), std::string::npos) << captured.str();
  EXPECT_EQ(s.gridScale, 7.0);
  EXPECT_EQ(s.gridSize, 7);
  EXPECT_EQ(s.radiusFile, "7");
  EXPECT_TRUE(s.keepWaters);
  EXPECT_TRUE(s.hasGridCenter);
  EXPECT_EQ(s.epsilonOutside, 7.0);
  EXPECT_EQ(s.triangulationFileName, "7");
  // Equal sizes show that the keys recorded as given match the known list in number, with none
  // dropped on the way.
  EXPECT_EQ(s.keysGiven.size(), knownSettingKeys().size());
}

}  // namespace
}  // namespace varnelo
