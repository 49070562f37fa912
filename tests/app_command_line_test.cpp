// The command line: parsing, --help/--version/usage errors through the program, and a run with
// -i, -o and --set and no parameter file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>

#include "app/command_line.h"
#include "app/config_file.h"
#include "app/settings.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using Action = CommandLine::Action;

// Puts the program name first, as main would receive it. The argv pointers borrow from words,
// which is gone after the return, so the checks below rely on the result holding its own strings.
CommandLine parse(std::vector<std::string> words) {
  std::vector<const char*> argv = {"varnelo"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsAndTheParameterFile) {
  const CommandLine line =
      parse({"-i", "a.xyzr", "--set", "Grid_scale = 3", "--output-dir=out", "--set=Surface=ses", "run.prm", "x"});
  // Asserted rather than expected, because the fields below mean little if parsing failed; the
  // parser's error text then explains why.
  ASSERT_EQ(line.action, Action::Run) << line.error;
  EXPECT_EQ(line.inputFile, "a.xyzr");
  EXPECT_EQ(line.outputDirectory, "out");
  // The size must hold before overrides is indexed.
  ASSERT_EQ(line.overrides.size(), 2u);
  // The spaces around '=' in "Grid_scale = 3" belong to neither key nor value.
  EXPECT_EQ(line.overrides[0], std::make_pair(std::string("Grid_scale"), std::string("3")));
  // "--set=Surface=ses" holds two equals signs: the first ends the option name, the second splits
  // key from value.
  EXPECT_EQ(line.overrides[1], std::make_pair(std::string("Surface"), std::string("ses")));
  // The first free word is the parameter file. A second one, "x", is kept as an extra argument and
  // is not a usage error.
  EXPECT_TRUE(line.parameterFileGiven);
  EXPECT_EQ(line.parameterFile, "run.prm");
  EXPECT_EQ(line.extraArguments, std::vector<std::string>{"x"});

  const CommandLine bare = parse({});
  EXPECT_EQ(bare.action, Action::Run);
  // The flag tells the default file name from one the user typed, which the name alone could not
  // do.
  EXPECT_FALSE(bare.parameterFileGiven);
  EXPECT_EQ(bare.parameterFile, "surfaceConfiguration.prm");

  // After "--" a name starting with '-' is the parameter file; a lone "-" is a name too.
  EXPECT_EQ(parse({"--", "-odd.prm"}).parameterFile, "-odd.prm");
  EXPECT_EQ(parse({"-"}).parameterFile, "-");
  // A value may itself start with '-'.
  EXPECT_EQ(parse({"-o", "-dir"}).outputDirectory, "-dir");
  // at(0) throws when no override was stored, so the test fails instead of reading past the end.
  EXPECT_EQ(parse({"--set", "Blobbyness=-3"}).overrides.at(0).second, "-3");
}

TEST(CommandLine, HelpAndVersionWinOverEverythingAfterThem) {
  EXPECT_EQ(parse({"-h"}).action, Action::Help);
  // The free word before --help does not hide it, and the unknown option after it is not reported.
  EXPECT_EQ(parse({"run.prm", "--help", "--bogus"}).action, Action::Help);
  EXPECT_EQ(parse({"-V"}).action, Action::Version);
  EXPECT_EQ(parse({"--version"}).action, Action::Version);
}

TEST(CommandLine, MalformedArgumentsAreUsageErrors) {
  // Covers unknown options, a value given to a flag that takes none, missing values, --set without
  // '=', keys that are empty, blank or hold a space, and empty file or folder names.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-x"}, {"--help=yes"}, {"-i"}, {"--input"}, {"-o"}, {"--set"}, {"--set", "NoEquals"},
      {"--set", "=value"}, {"--set", " = value"}, {"--set", "Two words=1"}, {"-i", ""}, {"--output-dir="}};
  for (const auto& words : cases) {
    const CommandLine line = parse(words);
    std::string shown;
    // Brackets make empty and blank words visible in a failure message: "-i" with an empty value
    // shows as [-i][].
    for (const std::string& w : words) shown += "[" + w + "]";
    EXPECT_EQ(line.action, Action::UsageError) << shown;
    EXPECT_FALSE(line.error.empty()) << shown;
  }
}

TEST(CommandLine, SetKeysCountAsGivenAndWinOverTheFile) {
  test::ScratchDirectory dir;
  test::writeFile(dir.file("run.prm"), "XYZR_FileName = a.xyzr\nGrid_scale = 2\n");
  ConfigFile config(dir.file("run.prm"));
  // Overrides must be set before readSettings, which builds the Settings from what the config
  // holds at that moment. This one replaces a key of the file; the next adds a key the file lacks.
  config.set("Grid_scale", "3.5");
  config.set("Grid_Size", "65");
  const Settings s = readSettings(config);
  EXPECT_EQ(s.gridScale, 3.5);
  EXPECT_EQ(s.gridSize, 65);
  // given() is true for a key from either source, and false for Probe_Radius, which neither names.
  EXPECT_TRUE(s.given("Grid_Size"));
  EXPECT_TRUE(s.given("Grid_scale"));
  EXPECT_FALSE(s.given("Probe_Radius"));
}

// Standard output and standard error kept apart.
struct SplitRun {
  // Stays -1 unless the shell ends by a normal exit, so it can't be mistaken for an exit code.
  int status = -1;
  std::string out, err;
};

// Runs the program inside the scratch folder, so relative paths in arguments resolve there. The
// arguments are left unquoted for the shell to split into words, and a run that hangs is killed
// after 120 seconds.
SplitRun runSplit(const test::ScratchDirectory& dir, const std::string& arguments) {
  const std::string command = "cd '" + dir.path() + "' && timeout -s KILL 120 '" + VARNELO_BINARY + "' " +
                              arguments + " >'" + dir.file(".out") + "' 2>'" + dir.file(".err") + "'";
  SplitRun run;
  const int status = std::system(command.c_str());
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = test::readFile(dir.file(".out"));
  run.err = test::readFile(dir.file(".err"));
  // The capture files lie in the folder the tests later list, so they must go first; what remains
  // is the test's or the program's own.
  std::filesystem::remove(dir.file(".out"));
  std::filesystem::remove(dir.file(".err"));
  return run;
}

TEST(CommandLineProgram, HelpVersionAndUsageErrors) {
  test::ScratchDirectory dir;
  for (const char* help : {"-h", "--help"}) {
    const SplitRun run = runSplit(dir, help);
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(run.out.rfind("Usage: varnelo [options] [parameter-file]\n", 0), 0u) << run.out;
    for (const char* option : {"--help", "--version", "--input FILE", "--output-dir DIR", "--set KEY=VALUE", "README"})
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
    EXPECT_EQ(run.err, "");
  }
  for (const char* version : {"-V", "--version"}) {
    const SplitRun run = runSplit(dir, version);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "varnelo 0.3.1\n");
  }
  for (const char* bad : {"--bogus", "--set NoEquals", "-i"}) {
    const SplitRun run = runSplit(dir, bad);
    // Usage errors exit with 2, apart from the 255 that the failed runs below give.
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.out, "") << bad;
    EXPECT_EQ(run.err.rfind("varnelo: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: varnelo"), std::string::npos) << run.err;
  }
  // Nothing was written: no log, no output.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLineProgram, InputOutputFolderAndSetWithoutAParameterFile) {
  test::ScratchDirectory dir;
  std::filesystem::create_directory(dir.file("in"));
  test::writeFile(dir.file("in/atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  // Neither results nor results/run1 exists beforehand, so the program has to create both levels.
  const SplitRun run = runSplit(dir,
                                "-i in/atoms.xyzr -o results/run1 --set Surface=ses --set Build_epsilon_maps=true "
                                "--set Build_status_map=true --set Save_eps_maps=true --set Save_Status_map=true "
                                "--set Triangulation=true --set Save_PovRay=true");
  // Listing results/run1 below would throw if the run had failed before making it.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Every output file is in the output folder; the input folder and the working folder are untouched.
  std::set<std::string> top, inputs, outputs;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) top.insert(e.path().filename().string());
  for (const auto& e : std::filesystem::directory_iterator(dir.file("in"))) inputs.insert(e.path().filename().string());
  for (const auto& e : std::filesystem::directory_iterator(dir.file("results/run1")))
    outputs.insert(e.path().filename().string());
  // Compared as a whole set, so a stray file in the working folder fails the test. The output
  // folder is checked only for the names listed, and may hold more.
  EXPECT_EQ(top, (std::set<std::string>{"in", "results"}));
  EXPECT_EQ(inputs, std::set<std::string>{"atoms.xyzr"});
  for (const char* name : {"stderror.txt", "ses.summary.json", "ses.epsmapx.txt", "ses.status.txt",
                           "triangulatedSurf.off", "connolly.pov"})
    EXPECT_EQ(outputs.count(name), 1u) << name;
  EXPECT_NE(test::readFile(dir.file("results/run1/ses.summary.json")).find("\"Surface\": \"ses\""), std::string::npos);
  EXPECT_NE(run.out.find(" <<INFO>> Closing Varnelo"), std::string::npos);
}

// The run above succeeds with no parameter file at all; one named on the command line has to be
// readable, even when -i supplies the input.
TEST(CommandLineProgram, NamedParameterFileMustExistEvenWithInput) {
  test::ScratchDirectory dir;
  test::writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  const SplitRun run = runSplit(dir, "-i atoms.xyzr missing.prm");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("\n <<ERROR>> Cannot read missing.prm"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(" <<ERROR>> Cannot read missing.prm"), std::string::npos) << run.err;
}

TEST(CommandLineProgram, InputOverridesTheParameterFile) {
  test::ScratchDirectory dir;
  // This is the default file name, so it is picked up without being named. It points to an input
  // that does not exist, so the run can succeed only if --input wins.
  test::writeFile(dir.file("surfaceConfiguration.prm"), "XYZR_FileName = none.xyzr\nGrid_scale = 3\n");
  test::writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  const SplitRun run = runSplit(dir, "--input atoms.xyzr --set Grid_scale=1");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string summary = test::readFile(dir.file("skin.summary.json"));
  EXPECT_NE(summary.find("\"XYZR_FileName\": \"atoms.xyzr\""), std::string::npos) << summary;
  // The trailing comma ends the number, so 10 or 1.5 would not match.
  EXPECT_NE(summary.find("\"Grid_scale\": 1,"), std::string::npos) << summary;
}

TEST(CommandLineProgram, OutputFolderThatCannotBeCreated) {
  test::ScratchDirectory dir;
  test::writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  // A plain file in the parent's place blocks the folder whatever the user's permissions, which a
  // write-protected folder would not do for root.
  test::writeFile(dir.file("file"), "");
  const SplitRun run = runSplit(dir, "-i atoms.xyzr -o file/sub");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find(" <<ERROR>> Cannot create output folder file/sub"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace varnelo
