#include <gtest/gtest.h>

#include <unistd.h>

#include "app/config_file.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

ConfigFile parse(const std::string& text) {
  static int counter = 0;
  // Test cases run as parallel processes: keep their files apart.
  const std::string name = testing::TempDir() + "/config" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".prm";
  test::writeFile(name, text);
  return ConfigFile(name, "=", "#", "EndConfigFile");
}

TEST(ConfigFile, ParsesKeysValuesCommentsAndContinuations) {
  const ConfigFile c = parse(
      "Grid_scale = 2 # a remark\n"
      "\t Surface\t=  ses  \n"
      "Name = a value with spaces\n"
      "Twice = 1\n"
      "Twice = 2\n"
      "Multi = first\n"
      "second line\n"
      "Broken = one\n"
      "\n"
      "ignored line\n"
      "Commented = kept\n"
      "# only a comment\n"
      "Next = 3\n"
      "= empty key\n"
      "Equation = a = b\n"
      "Last = no newline");
  EXPECT_EQ(c.read("Grid_scale", 0.0), 2.0);
  EXPECT_EQ(c.read("Surface", std::string()), "ses");
  EXPECT_EQ(c.read("Name", std::string()), "a value with spaces");
  EXPECT_EQ(c.read("Twice", 0), 2);
  EXPECT_EQ(c.read("Multi", std::string()), "first\nsecond line");
  EXPECT_EQ(c.read("Broken", std::string()), "one");
  EXPECT_EQ(c.read("Commented", std::string()), "kept");
  EXPECT_EQ(c.read("Next", 0), 3);
  EXPECT_EQ(c.read("", std::string()), "empty key");
  EXPECT_EQ(c.read("Equation", std::string()), "a = b");
  EXPECT_EQ(c.read("Last", std::string()), "no newline");
  EXPECT_FALSE(c.keyExists("ignored line"));
}

TEST(ConfigFile, EndMarkerStopsReading) {
  const ConfigFile c = parse("A = 1\nB = EndConfigFile\nC = 3\n");
  EXPECT_EQ(c.read("A", 0), 1);
  EXPECT_FALSE(c.keyExists("B"));
  EXPECT_EQ(c.read("C", 7), 7);
  const ConfigFile d = parse("A = 1\nEndConfigFile\nC = 3\n");
  EXPECT_FALSE(d.keyExists("C"));
}

TEST(ConfigFile, Booleans) {
  const ConfigFile c = parse(
      "f1 = false\nf2 = No\nf3 = n\nf4 = 0\nf5 = NONE\nf6 = F\n"
      "t1 = true\nt2 = yes\nt3 = 1\nt4 = off\nt5 =\nt6 = flase\n");
  for (const char* key : {"f1", "f2", "f3", "f4", "f5", "f6"}) EXPECT_FALSE(c.read(key, true)) << key;
  for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6"}) EXPECT_TRUE(c.read(key, false)) << key;
  EXPECT_TRUE(c.read("absent", true));
}

TEST(ConfigFile, NumbersTakeTheLeadingValueAndRejectGarbage) {
  const ConfigFile c = parse("a = 2.5 A\nb = abc\nc = -5\nd = 42 cells\ne =\n");
  EXPECT_EQ(c.read("a", 0.0), 2.5);
  EXPECT_EQ(c.read("d", 0u), 42u);
  EXPECT_EQ(c.read("c", 0), -5);
  EXPECT_THROW(c.read("b", 0.0), ConfigFile::bad_value);
  EXPECT_THROW(c.read("e", 0), ConfigFile::bad_value);
  EXPECT_THROW(c.read("c", 0u), ConfigFile::bad_value);  // a negative capacity is not wrapped around
}

TEST(ConfigFile, MissingFileAndMissingKeyRaise) {
  EXPECT_THROW(ConfigFile("/nonexistent/file.prm"), ConfigFile::file_not_found);
  const ConfigFile c = parse("A = 1\n");
  EXPECT_THROW(c.read("XYZR_FileName"), ConfigFile::key_not_found);
  EXPECT_EQ(c.read("probe_radius", 1.4), 1.4);  // keys are case sensitive
}

TEST(ConfigFile, TrimRemovesEveryWhitespaceKind) {
  std::string text = " \n\t\v\r\fvalue x\f\r\v\t\n ";
  ConfigFile::trim(text);
  EXPECT_EQ(text, "value x");
  std::string blank = " \t\n";
  ConfigFile::trim(blank);
  EXPECT_EQ(blank, "");
}

}  // namespace
}  // namespace varnelo
