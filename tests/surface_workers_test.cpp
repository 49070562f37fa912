/*
 * Checks how a worker count is derived from the machine's limits and how items are then dealt out
 * to the workers. The pieces tested form a chain: a process's cgroup path and mount give a list of
 * directories, the quotas found there give a CPU limit, and that limit caps the affinity count.
 * Most cases feed literal text to the parsers, so they don't depend on the host. The exceptions
 * write quota files in a scratch directory, change the calling thread's affinity mask or read
 * /proc/loadavg. The scheduling tests run real callbacks and check coverage, ranges and error
 * delivery.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "surface/workers.h"

namespace varnelo {
namespace {

TEST(ProcessorCount, CgroupQuotaFiles) {
  struct Case {
    const char* cpuMax;
    double cpus;
  };
  // A limit of 0 means no quota, and malformed text gives the same result: a negative quota, a
  // zero period or a third field. A lone "50000" still yields 0.5, so an absent period counts as
  // 100000.
  const Case v2[] = {
      {"max 100000\n", 0},     {"200000 100000\n", 2}, {"150000 100000\n", 1.5}, {"50000 100000", 0.5},
      {"50000\n", 0.5},        {"", 0},                {"garbage\n", 0},         {"-1 100000\n", 0},
      {"100000 0\n", 0},       {"100000 100000 7\n", 0},
  };
  for (const Case& c : v2) EXPECT_DOUBLE_EQ(cgroupV2CpuLimit(c.cpuMax), c.cpus) << '"' << c.cpuMax << '"';

  EXPECT_DOUBLE_EQ(cgroupV1CpuLimit("-1\n", "100000\n"), 0);
  EXPECT_DOUBLE_EQ(cgroupV1CpuLimit("250000\n", "100000\n"), 2.5);
  EXPECT_DOUBLE_EQ(cgroupV1CpuLimit("50000", "100000"), 0.5);
  EXPECT_DOUBLE_EQ(cgroupV1CpuLimit("", ""), 0);  // no such files
  EXPECT_DOUBLE_EQ(cgroupV1CpuLimit("12x", "100000"), 0);
}

// The quota is rounded up before it caps the count: 1.5 gives 2 and 0.25 gives 1. A quota above
// the affinity count changes nothing, and the result is at least 1 even for 0 processors.
TEST(ProcessorCount, AffinityCappedByTheQuotaRoundedUp) {
  EXPECT_EQ(usableProcessors(15, 0), 15);  // no quota
  EXPECT_EQ(usableProcessors(2, 0), 2);    // taskset -c 0,1
  EXPECT_EQ(usableProcessors(15, 1.5), 2);
  EXPECT_EQ(usableProcessors(15, 3.0), 3);
  EXPECT_EQ(usableProcessors(2, 8), 2);
  EXPECT_EQ(usableProcessors(15, 0.25), 1);
  EXPECT_EQ(usableProcessors(0, 0), 1);
}

TEST(ProcessorCount, CgroupOfTheProcessAndItsMount) {
  // The controller list must contain "cpu" as a whole element, so the cpuacct line placed first is
  // passed over, as is cpuset further down. The v2 entry is the one with hierarchy 0 and no
  // controllers.
  const std::string hybrid = "12:cpuacct:/elsewhere\n4:memory:/job/7\n1:cpu,cpuacct:/docker/abc\n0::/user.slice/u1\n";
  EXPECT_EQ(cgroupPath(hybrid, true), "/user.slice/u1");
  EXPECT_EQ(cgroupPath(hybrid, false), "/docker/abc");
  EXPECT_EQ(cgroupPath("0::/\n", false), "");
  EXPECT_EQ(cgroupPath("3:cpuset:/\n1:name=systemd:/x\n", true), "");
  // Only the first two colons separate fields; later ones belong to the path.
  EXPECT_EQ(cgroupPath("0::/a:b\n", true), "/a:b");

  // The optional "shared:N" field is missing from the first row, so the filesystem type has to be
  // located after the " - " separator, not at a fixed column. The cpuacct mount precedes the right
  // v1 mount to catch substring matching.
  const std::string mountinfo =
      "25 30 0:23 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:24 / /sys/fs/cgroup/unified rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
      "31 25 0:29 / /sys/fs/cgroup/cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpuacct\n"
      "32 25 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 - cgroup cgroup rw,cpu,cpuacct\n";
  const CgroupMount v2 = cgroupMount(mountinfo, true);
  EXPECT_EQ(v2.mountPoint, "/sys/fs/cgroup/unified");
  EXPECT_EQ(v2.root, "/");
  const CgroupMount v1 = cgroupMount(mountinfo, false);
  EXPECT_EQ(v1.mountPoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(v1.root, "/docker/abc");
  EXPECT_EQ(cgroupMount("", true).mountPoint, "");

  using Dirs = std::vector<std::string>;
  // Directories run from the process's own cgroup up to the mount point, because a quota on an
  // ancestor also binds it.
  EXPECT_EQ(cgroupDirectories(v2, "/user.slice/u1"),
            (Dirs{"/sys/fs/cgroup/unified/user.slice/u1", "/sys/fs/cgroup/unified/user.slice", "/sys/fs/cgroup/unified"}));
  EXPECT_EQ(cgroupDirectories(v2, "/"), (Dirs{"/sys/fs/cgroup/unified"}));
  // A mount of the process's own cgroup (the container's view): only the part below the root.
  EXPECT_EQ(cgroupDirectories(v1, "/docker/abc/job"), (Dirs{"/sys/fs/cgroup/cpu,cpuacct/job", "/sys/fs/cgroup/cpu,cpuacct"}));
  // The root must match on a path component boundary. "/docker/abcdef" merely shares a text prefix
  // with "/docker/abc", so just the mount point remains.
  EXPECT_EQ(cgroupDirectories(v1, "/docker/abcdef"), (Dirs{"/sys/fs/cgroup/cpu,cpuacct"}));
  EXPECT_EQ(cgroupDirectories(CgroupMount{}, "/x"), Dirs{});
}

TEST(ProcessorCount, TightestQuotaOnThePathWins) {
  test::ScratchDirectory scratch;
  const std::string parent = scratch.file("parent"), child = parent + "/child";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(child.c_str(), 0755), 0);
  test::writeFile(child + "/cpu.max", "max 100000\n");
  test::writeFile(parent + "/cpu.max", "150000 100000\n");
  // An unlimited child must not hide its parent's quota: 0 means no limit here and cannot take
  // part in a plain minimum.
  EXPECT_DOUBLE_EQ(cgroupCpuLimit({child, parent}, true), 1.5);
  test::writeFile(child + "/cpu.max", "300000 100000\n");
  EXPECT_DOUBLE_EQ(cgroupCpuLimit({child, parent}, true), 1.5);
  test::writeFile(child + "/cpu.max", "80000 100000\n");
  EXPECT_DOUBLE_EQ(cgroupCpuLimit({child, parent}, true), 0.8);
  EXPECT_DOUBLE_EQ(cgroupCpuLimit({child, parent}, false), 0);  // no v1 files here
  test::writeFile(child + "/cpu.cfs_quota_us", "200000\n");
  test::writeFile(child + "/cpu.cfs_period_us", "100000\n");
  // The parent has no v1 files and is skipped, leaving 200000 / 100000 = 2.
  EXPECT_DOUBLE_EQ(cgroupCpuLimit({child, parent}, false), 2);
}

TEST(ProcessorCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Keep two of the CPUs this thread may use (or the only one), as `taskset -c 0,1` would.
  cpu_set_t two;
  CPU_ZERO(&two);
  int kept = 0;
  // The allowed CPUs need not start at 0, so they are picked from the saved mask; setting a CPU
  // outside it could fail.
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const int available = availableProcessors();
  const int resolved = resolveWorkerCount(-1, false);
  // The mask is restored before the results are checked, so later tests in this process see the
  // original one.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(available, 1);
  // This is an upper bound, not an equality, because a cgroup quota on the host may lower the
  // count further.
  EXPECT_LE(available, kept);
  EXPECT_EQ(resolved, available);
  EXPECT_EQ(resolveWorkerCount(5, false), 5);
}

// How busy the machine is, for work that must not start more spinning threads than there are
// free processors: the runnable count of /proc/loadavg, and whether the workers fit beside it.
TEST(ProcessorCount, RunnableThreadsAndRoomForWorkers) {
  struct Parsed {
    const char* text;
    int runnable;
  };
  // The count is the number before the slash in the fourth field. Anything unparsable, including a
  // negative count, gives -1.
  const Parsed parsed[] = {{"0.52 0.58 0.59 3/467 12345\n", 3}, {"12.05 10.59 7.85 21/1034 9", 21},
                           {"0.00 0.00 0.00 1/1 1", 1},        {"", -1},
                           {"0.1 0.2 0.3", -1},                {"0.1 0.2 0.3 /467 1", -1},
                           {"0.1 0.2 0.3 x/467 1", -1},        {"0.1 0.2 0.3 -2/467 1", -1}};
  for (const Parsed& p : parsed) EXPECT_EQ(runnableThreads(p.text), p.runnable) << p.text;
  struct Room {
    int usable, runnable, workers;
    bool fits;
  };
  // The rows fit a rule where one runnable thread is the caller itself: 15 usable with 8 runnable
  // leaves 15 - 7 = 8 for workers, while 9 runnable leaves 7, too few for 8.
  const Room rooms[] = {{8, 1, 8, true},  {8, 2, 8, false}, {15, 8, 8, true}, {15, 9, 8, false},
                        {4, 0, 4, true},  {2, 30, 2, false}, {1, 1, 1, true}};
  for (const Room& r : rooms)
    EXPECT_EQ(roomForWorkers(r.usable, r.runnable, r.workers), r.fits)
        << r.usable << " usable, " << r.runnable << " runnable, " << r.workers << " workers";
  // This machine's own file parses (the test itself is running).
  const std::string loadavg = test::readFile("/proc/loadavg");
  if (!loadavg.empty()) {
    EXPECT_GE(runnableThreads(loadavg), 1) << loadavg;
  }
}

TEST(DynamicScheduling, EveryItemOnceOnAValidWorker) {
  for (int n : {0, 1, 7, 1000})
    for (int workers : {1, 3, 16})
      for (int chunk : {1, 5, 2000}) {
        // Workers increment these concurrently, hence the atomics.
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
        std::atomic<bool> badWorker{false}, badRange{false};
        runDynamic(workers, n, chunk, [&](int worker, int first, int end) {
          if (worker < 0 || worker >= workers) badWorker = true;
          // Ranges are half-open and never empty, so with n = 0 the callback must not run at all.
          // With n = 7 and chunk 2000 the end has to be clipped to 7.
          if (first < 0 || end > n || first >= end || end - first > chunk) badRange = true;
          for (int item = first; item < end; ++item) ++hits[item];
        });
        EXPECT_FALSE(badWorker) << n << ' ' << workers << ' ' << chunk;
        EXPECT_FALSE(badRange) << n << ' ' << workers << ' ' << chunk;
        for (int item = 0; item < n; ++item) ASSERT_EQ(hits[item], 1) << item << ' ' << n << ' ' << workers;
      }
}

TEST(DynamicScheduling, AWorkersFailureReachesTheCaller) {
  for (int workers : {1, 4}) {
    try {
      // A chunk of 1 makes every item the start of a range, which guarantees that some call sees
      // first == 17. With several workers the exception has to be carried across threads, since
      // one escaping a std::thread terminates the process.
      runDynamic(workers, 10000, 1, [&](int, int first, int) {
        if (first == 17) throw std::runtime_error("item 17");
      });
      ADD_FAILURE() << "no exception with " << workers << " workers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 17");
    }
  }
}

TEST(DynamicScheduling, ChunkSizes) {
  EXPECT_EQ(chunkSize(0, 8, 16, 4), 1);
  // The results fit items / (workers * 16), clamped between 1 and the last argument: 100 / 128
  // rises to 1, 1000 / 128 = 7 is cut to 4, and 1000 / 16 = 62 stays below 100. Zero arguments
  // must not cause a division by zero.
  EXPECT_EQ(chunkSize(100, 8, 16, 4), 1);
  EXPECT_EQ(chunkSize(1000, 8, 16, 4), 4);
  EXPECT_EQ(chunkSize(1000, 1, 16, 100), 62);
  EXPECT_EQ(chunkSize(1000, 0, 0, 0), 1);
}

}  // namespace
}  // namespace varnelo
