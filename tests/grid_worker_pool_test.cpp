// The kept worker threads: every worker of a step runs once and at the same time as the others,
// steps of changing sizes follow one another, a step inside a step or beside one on a second
// thread still completes, a failure reaches the caller, and a forked child runs steps alone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "grid/worker_pool.h"

namespace varnelo {
namespace {

// Waits until `count` threads have arrived: a step whose workers did not run at once would
// never get past it (and the test would time out).
class Barrier {
 public:
  explicit Barrier(int count) : left_(count) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

// Runs a step of `workers` whose bodies meet at a barrier, and returns how often each worker ran.
std::vector<int> meetingStep(int workers) {
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(workers));
  Barrier barrier(workers);
  runOnWorkers(workers, [&](int worker) {
    ++runs[static_cast<std::size_t>(worker)];
    barrier.arrive();
  });
  std::vector<int> out;
  for (auto& r : runs) out.push_back(r.load());
  return out;
}

TEST(WorkerPool, StepsOfChangingSizesRunEveryWorkerOnceAndTogether) {
  for (const int workers : {1, 2, 8, 3, 8, 5, 1, 6, 2, 8}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(meetingStep(workers), std::vector<int>(static_cast<std::size_t>(workers), 1));
  }
  // Many short steps in a row: a kept thread that missed one would leave a step unfinished.
  std::atomic<long long> sum{0};
  for (int step = 0; step < 2000; ++step)
    runOnWorkers(1 + step % 7, [&](int worker) { sum += worker + 1; });
  long long expected = 0;
  for (int step = 0; step < 2000; ++step) expected += (1 + step % 7) * (2 + step % 7) / 2;
  EXPECT_EQ(sum.load(), expected);
}

TEST(WorkerPool, StepsInsideAndBesideAStepComplete) {
  // Inside: every worker of the outer step runs an inner step of its own.
  std::atomic<int> inner{0};
  runOnWorkers(4, [&](int) { runOnWorkers(3, [&](int) { ++inner; }); });
  EXPECT_EQ(inner.load(), 12);
  // Beside: two threads run steps at once, many times; the outer steps also meet at a barrier.
  std::atomic<int> total{0};
  auto steps = [&] {
    for (int n = 0; n < 200; ++n) runOnWorkers(4, [&](int) { ++total; });
  };
  std::thread other(steps);
  steps();
  other.join();
  EXPECT_EQ(total.load(), 2 * 200 * 4);
  EXPECT_EQ(meetingStep(8), std::vector<int>(8, 1));
}

TEST(WorkerPool, TheFirstFailureReachesTheCallerAfterEveryBodyReturned) {
  for (const int thrower : {0, 3}) {
    SCOPED_TRACE(thrower);
    std::atomic<int> returned{0};
    try {
      runOnWorkers(6, [&](int worker) {
        if (worker == thrower) throw std::runtime_error("worker failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++returned;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "worker failed");
    }
    EXPECT_EQ(returned.load(), 5);  // the others had all returned before the rethrow
  }
  EXPECT_EQ(meetingStep(6), std::vector<int>(6, 1));  // and the pool still serves
}

TEST(WorkerPool, AForkedChildRunsItsStepsOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
  EXPECT_EQ(meetingStep(4), std::vector<int>(4, 1));  // the kept threads exist now
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    std::atomic<int> runs{0};
    Barrier barrier(4);
    runOnWorkers(4, [&](int) {
      ++runs;
      barrier.arrive();
    });
    _exit(runs.load() == 4 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varnelo
