// Runs that cannot finish: a full disk and an interrupt. Each must end with its exit status and
// message, and leave neither a truncated file under a final name nor a temporary behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

namespace varnelo {
namespace {

namespace fs = std::filesystem;

// The program started in `directory` with its console in `logs`/out.log and err.log; a positive
// `fileSizeLimit` caps every file it writes (as a full disk would), with SIGXFSZ ignored so that
// writes fail with EFBIG instead of killing the process.
pid_t start(const std::string& directory, const std::string& logs, const std::vector<std::string>& arguments,
            rlim_t fileSizeLimit = 0) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(directory.c_str()) != 0) _exit(126);
  const int out = open((logs + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open((logs + "/err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (fileSizeLimit > 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  std::vector<char*> argv = {const_cast<char*>(VARNELO_BINARY)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(VARNELO_BINARY, argv.data());
  _exit(127);
}

// Exit status, or 1000 + the signal that ended the process.
int finish(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename().string());
  return names;
}

bool anyTemporary(const std::string& directory) {
  for (const std::string& name : filesIn(directory))
    if (name.find(".part") != std::string::npos) return true;
  return false;
}

struct Layout {
  test::ScratchDirectory scratch;
  std::string run = scratch.file("run");
  std::string logs = scratch.file("logs");
  Layout() {
    fs::create_directory(run);
    fs::create_directory(logs);
  }
  std::string out() const { return test::readFile(logs + "/out.log"); }
  std::string err() const { return test::readFile(logs + "/err.log"); }
};

TEST(FailurePaths, FullDiskFailsTheRunAndLeavesNoPartialFile) {
  Layout l;
  // 1ajj at 2 points per A: each epsilon map is about 0.9 MB of text, past the 256 KB limit.
  const pid_t pid = start(l.run, l.logs,
                          {"-i", test::dataFile("1ajj.xyzr"), "--set", "Build_epsilon_maps=true", "--set",
                           "Save_eps_maps=true", "--set", "Number_thread=2"},
                          256 * 1024);
  EXPECT_EQ(finish(pid), 255);
  const std::string out = l.out();
  EXPECT_NE(out.find(" <<INFO>> Saving epsmaps...\n <<ERROR>> Cannot write file skin.epsmapx.txt\n <<REMARK>> File "
                     "too large\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ok!", out.find("Saving epsmaps...")), std::string::npos) << out;
  EXPECT_EQ(out.find("Closing"), std::string::npos);
  EXPECT_NE(l.err().find(" <<ERROR>> Cannot write file skin.epsmapx.txt\n <<REMARK>> File too large\n"),
            std::string::npos)
      << l.err();
  const std::vector<std::string> left = filesIn(l.run);
  EXPECT_EQ(left, std::vector<std::string>{"stderror.txt"});
}

struct InterruptCase {
  int signal;
  int status;
  const char* name;
};

class Interrupt : public testing::TestWithParam<InterruptCase> {};

// The signal arrives while a map is being written under its temporary name.
TEST_P(Interrupt, RemovesTheTemporariesAndExitsWithTheShellsStatus) {
  const InterruptCase& c = GetParam();
  Layout l;
  const pid_t pid = start(l.run, l.logs,
                          {"-i", test::dataFile("1ajj.xyzr"), "--set", "Grid_scale=5", "--set",
                           "Build_epsilon_maps=true", "--set", "Build_status_map=true", "--set", "Save_eps_maps=true",
                           "--set", "Save_Status_map=true", "--set", "Number_thread=2"});
  bool seen = false;
  for (int attempt = 0; attempt < 600000 && !seen; ++attempt) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ADD_FAILURE() << "the run ended before writing a file:\n" << l.out();
      return;
    }
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(l.run, ignored))
      if (e.path().filename().string().find(".part") != std::string::npos) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(seen);
  kill(pid, c.signal);
  EXPECT_EQ(finish(pid), c.status) << l.out();
  EXPECT_FALSE(anyTemporary(l.run));
  EXPECT_NE(l.out().find(" <<ERROR>> "), std::string::npos);
  EXPECT_NE(l.err().find(" <<ERROR>> "), std::string::npos);
  // Files already committed are complete; the one being written never appears.
  EXPECT_FALSE(test::fileExists(l.run + "/skin.summary.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         testing::Values(InterruptCase{SIGINT, 130, "SIGINT"}, InterruptCase{SIGTERM, 143, "SIGTERM"}),
                         [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnelo
