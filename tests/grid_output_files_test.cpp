// Output files under temporary names: the registry, the stream writer, failures that name the
// file, the error log's warning count and the output folder rule.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/output_file.h"
#include "grid/output_paths.h"
#include "grid/run_record.h"
#include "grid/text_writer.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::errorOf;

using test::ScratchDirectory;

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(directory)) names.push_back(e.path().filename().string());
  return names;
}


TEST(OutputFiles, CommittedFilesHaveTheirBytesAndNoTemporaryRemains) {
  ScratchDirectory dir;
  const int before = liveTemporaryCount();
  {
    OutputFile scene("scene.pov");
    TextWriter map("map.txt");
    EXPECT_EQ(liveTemporaryCount(), before + 2);
    scene << "#include \"shapes.inc\"\n" << 1.5;
    map.put("1 2 3\n");
    // Under construction the files exist only under their temporary names.
    for (const std::string& name : filesIn(dir.path())) EXPECT_NE(name.find(".part"), std::string::npos) << name;
    scene.commit();
    map.commit();
    EXPECT_EQ(liveTemporaryCount(), before);
  }
  EXPECT_EQ(test::readFile("scene.pov"), "#include \"shapes.inc\"\n1.5");
  EXPECT_EQ(test::readFile("map.txt"), "1 2 3\n");
  EXPECT_EQ(filesIn(dir.path()).size(), 2u);
}

TEST(OutputFiles, UncommittedAndUnopenedFilesLeaveNothing) {
  ScratchDirectory dir;
  {
    OutputFile scene("scene.pov");
    scene << "half a scene";
    OutputFile unopened;  // a scene that was not asked for swallows its output
    unopened << "nothing";
    EXPECT_FALSE(unopened.isOpen());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OutputFiles, RemoveTemporariesUnlinksLiveOnes) {
  ScratchDirectory dir;
  TextWriter map("map.txt");
  OutputFile scene("scene.pov");
  scene << "x";
  scene.flush();
  EXPECT_EQ(filesIn(dir.path()).size(), 2u);
  removeTemporaries();  // what the error path and the signal handler do
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OutputFiles, FilesThatCannotBeCreatedThrowNamingThem) {
  ScratchDirectory dir;
  test::writeFile("plain", "");
  const int before = liveTemporaryCount();
  EXPECT_EQ(errorOf([] { TextWriter map("plain/map.txt"); }), "Cannot write file plain/map.txt\nNot a directory");
  EXPECT_EQ(errorOf([] { OutputFile scene("plain/skin.pov"); }), "Cannot write file plain/skin.pov\nNot a directory");
  EXPECT_EQ(errorOf([] { TextWriter map("absent/map.txt"); }),
            "Cannot write file absent/map.txt\nNo such file or directory");
  EXPECT_EQ(liveTemporaryCount(), before);
  // A rename that fails (the final name is a folder) keeps nothing either.
  std::filesystem::create_directory("taken");
  test::writeFile("taken/inside", "");
  EXPECT_EQ(errorOf([] {
              TextWriter map("taken");
              map.put("x");
              map.commit();
            }).rfind("Cannot write file taken\n", 0),
            0u);
  EXPECT_EQ(filesIn(dir.path()).size(), 2u);  // plain and taken
}

// A file-size limit stands for a full disk: the write fails part-way, and the error names the file
// with the system's reason. Run in a child process, whose limit does not reach the test runner.
template <class Writer>
void fullDiskChild(const char* name) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64 * 1024, 64 * 1024};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  const std::string text = errorOf([name] {
    Writer out(name);
    for (int i = 0; i < 100000; ++i) out << "0123456789";
    out.commit();
  });
  const bool named = text == std::string("Cannot write file ") + name + "\nFile too large";
  std::_Exit(named && std::filesystem::is_empty(".") ? 0 : 1);
}

struct StreamingTextWriter : TextWriter {
  using TextWriter::TextWriter;
  StreamingTextWriter& operator<<(const char* s) {
    put(s);
    return *this;
  }
};

TEST(OutputFilesDeathTest, FullDiskThrowsNamingTheFileAndRemovesTheTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory dir;
  EXPECT_EXIT(fullDiskChild<OutputFile>("scene.pov"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(fullDiskChild<StreamingTextWriter>("map.txt"), testing::ExitedWithCode(0), "");
}

TEST(ErrorLog, EveryWarningTagWrittenToTheLogIsCounted) {
  ScratchDirectory dir;
  ASSERT_TRUE(openErrorLog(dir.file("stderror.txt")));
  const long long before = recordedCount("warnings");
  logWarning() << "Approximating bgp with grid point";
  errorLog() << WARNING << "a second one";
  errorLog() << "\n <<WARN" << "ING>> split over two writes";
  errorLog() << INFO << "not a warning" << REMARK << "<<WARNING";
  errorLog().put('>').put('>');  // completes the tag one character at a time
  EXPECT_EQ(recordedCount("warnings") - before, 4);
  EXPECT_EQ(errorLogName(), dir.file("stderror.txt"));
  closeErrorLog();
  EXPECT_EQ(test::readFile(dir.file("stderror.txt")),
            "\n <<WARNING>> Approximating bgp with grid point\n <<WARNING>> a second one\n <<WARNING>> split over "
            "two writes\n <<INFO>> not a warning\n <<REMARK>> <<WARNING>>");
  EXPECT_EQ(errorLogName(), "");
}

TEST(OutputPaths, NamesArePlacedOnceInTheOutputFolder) {
  const std::string previous = outputDirectory();
  struct Case {
    const char* directory;
    const char* name;
    const char* placed;
  };
  for (const Case& c : {Case{"", "skin.pov", "skin.pov"}, Case{".", "skin.pov", "skin.pov"},
                        Case{"out", "skin.pov", "out/skin.pov"}, Case{"out/", "skin.pov", "out/skin.pov"},
                        Case{"out", "out/skin.pov", "out/skin.pov"}, Case{"out", "outer/skin.pov", "out/outer/skin.pov"},
                        Case{"out", "/abs/skin.pov", "/abs/skin.pov"}, Case{"/tmp/r", "a/b.txt", "/tmp/r/a/b.txt"}}) {
    setOutputDirectory(c.directory);
    EXPECT_EQ(outputPath(c.name), c.placed) << c.directory << " + " << c.name;
    EXPECT_EQ(outputPath(outputPath(c.name)), c.placed) << c.directory << " + " << c.name;
  }
  setOutputDirectory(previous);
}

}  // namespace
}  // namespace varnelo
