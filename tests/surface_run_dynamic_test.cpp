// Dynamic scheduling when threads cannot be had: the calling thread does the work left, every
// chunk exactly once, and no worker outlives the call.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "surface/workers.h"

namespace varnelo {
namespace {

TEST(RunDynamic, WithoutThreadsEveryChunkRunsOnTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Room for a few small allocations but not for one more 8 MB thread stack.
    std::vector<int> covered(1000, 0);
    const std::string status = test::readFile("/proc/self/status");
    const double used = std::strtod(status.c_str() + status.find("VmSize:") + 7, nullptr) * 1024.0;
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(used + 2e6);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    std::atomic<int> calls{0};
    runDynamic(7, 1000, 10, [&](int, int first, int end) {
      ++calls;
      for (int i = first; i < end; ++i) ++covered[i];
    });
    for (int c : covered)
      if (c != 1) _exit(1);
    _exit(calls == 100 ? 0 : 2);  // a hundred chunks of ten
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varnelo
