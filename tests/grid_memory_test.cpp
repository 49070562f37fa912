// What the process can still allocate (MemAvailable, cgroup v1 and v2, RLIMIT_AS), and the
// allocation helpers: a failed allocation is an Error with the allocation message, never an
// abort; the parallel fill leaves every element set.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "grid/error.h"
#include "grid/memory.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNELO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNELO_SANITIZED 1
#endif
#endif

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using test::ScratchDirectory;
using test::writeFile;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AvailableMemory, MemAvailableOfMeminfo) {
  EXPECT_EQ(memAvailableFromMeminfo("MemTotal:       100 kB\nMemFree:  10 kB\nMemAvailable:    2048 kB\n"), 2048 * 1024.0);
  EXPECT_EQ(memAvailableFromMeminfo("MemTotal:       100 kB\n"), kInf);  // old kernels
  EXPECT_EQ(memAvailableFromMeminfo(""), kInf);
}

// A cgroup tree laid out in the scratch folder.
void writeLimit(const std::string& dir, const std::string& file, const std::string& value) {
  fs::create_directories(dir);
  writeFile(dir + "/" + file, value + "\n");
}

TEST(AvailableMemory, CgroupRoomIsTheTightestLimitAlongTheHierarchy) {
  ScratchDirectory dir;
  const std::string root = dir.path();
  // v2: the parent limits, the leaf does not.
  writeLimit(root + "/a", "memory.max", "1000000");
  writeLimit(root + "/a", "memory.current", "400000");
  writeLimit(root + "/a/b", "memory.max", "max");
  writeLimit(root + "/a/b", "memory.current", "300000");
  EXPECT_EQ(cgroupRoomBytes(root, "0::/a/b\n"), 600000);
  // A tighter leaf wins.
  writeLimit(root + "/a/b", "memory.max", "500000");
  EXPECT_EQ(cgroupRoomBytes(root, "0::/a/b\n"), 200000);
  // Usage over the limit leaves nothing.
  writeLimit(root + "/a/b", "memory.current", "900000");
  EXPECT_EQ(cgroupRoomBytes(root, "0::/a/b\n"), 0);

  // v1: the memory controller's own mount; "no limit" is the largest page-aligned 63-bit number.
  writeLimit(root + "/memory/x", "memory.limit_in_bytes", "5000");
  writeLimit(root + "/memory/x", "memory.usage_in_bytes", "1000");
  EXPECT_EQ(cgroupRoomBytes(root, "4:memory:/x\n3:cpu:/\n"), 4000);
  EXPECT_EQ(cgroupRoomBytes(root, "5:cpuacct,memory:/x\n"), 4000);
  writeLimit(root + "/memory/x", "memory.limit_in_bytes", "9223372036854771712");
  EXPECT_EQ(cgroupRoomBytes(root, "4:memory:/x\n"), kInf);
  // Inside a container the mount's top is this process's cgroup: the path does not exist there.
  writeLimit(root + "/memory", "memory.limit_in_bytes", "8000");
  writeLimit(root + "/memory", "memory.usage_in_bytes", "3000");
  EXPECT_EQ(cgroupRoomBytes(root, "4:memory:/elsewhere/abc\n"), 5000);
  // No memory controller at all.
  EXPECT_EQ(cgroupRoomBytes(root, "3:cpu:/\n"), kInf);
  EXPECT_EQ(cgroupRoomBytes(root + "/missing", "0::/\n"), kInf);
}

// Runs `body` in a forked child under an address-space limit of the current size plus `room`
// bytes; returns the child's exit status, or -1 when it did not exit normally (an abort).
template <class Body>
int underAddressLimit(double room, Body body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    const double used = [] {
      const std::string status = test::readFile("/proc/self/status");
      const std::size_t at = status.find("VmSize:");
      return std::strtod(status.c_str() + at + 7, nullptr) * 1024.0;
    }();
    limit.rlim_cur = static_cast<rlim_t>(used + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AvailableMemory, AddressSpaceLimitIsCountedFromTheCurrentSize) {
#ifdef VARNELO_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
  EXPECT_EQ(underAddressLimit(256e6, [] {
              const AvailableMemory available = availableMemory();
              if (available.limit != "RLIMIT_AS") return 1;
              // What is left is the room given, less what the child mapped since it measured.
              return available.bytes > 200e6 && available.bytes <= 256e6 ? 0 : 2;
            }),
            0);
}

TEST(Allocation, FailureIsAnErrorWithTheAllocationMessage) {
  // Beyond what a vector can index: the length error becomes the same Error.
  std::vector<std::uint8_t> huge;
  try {
    allocateVector<std::uint8_t>(huge, std::numeric_limits<std::size_t>::max(), 0);
    FAIL() << "allocated";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(VECTOR_ALLOCATION_MESSAGE, 0), 0u) << error.what();
  }
  EXPECT_TRUE(huge.empty());
#ifndef VARNELO_SANITIZED
  // A real shortage: 1 GB under a 64 MB address-space room, for a vector and for a 3D array.
  EXPECT_EQ(underAddressLimit(64e6, [] {
              try {
                MapVector<std::uint8_t> v;
                allocateVector<std::uint8_t>(v, std::size_t{1} << 30, 1);
                return 1;
              } catch (const Error& error) {
                if (std::string(error.what()) != std::string(VECTOR_ALLOCATION_MESSAGE) + "(1024.0 MB)") return 2;
              }
              try {
                Array3D<std::int16_t> a;
                a.allocate(1024, 1024, 512, 2);
                return 3;
              } catch (const Error& error) {
                if (std::string(error.what()).rfind(MATRIX3D_ALLOCATION_MESSAGE, 0) != 0) return 4;
              }
              return 0;
            }),
            0);
#endif
}

TEST(Allocation, ParallelFillSetsEveryElement) {
  // Sizes around the per-worker threshold and odd lengths, so that the chunks end mid-page and
  // the last chunk is short; values whose bytes differ, so that the element copy path runs.
  for (int threads : {1, 3, -1}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{4097}, (std::size_t{9} << 20) + 13}) {
      MapVector<std::uint8_t> bytes;
      allocateVector<std::uint8_t>(bytes, n, 7, threads);
      ASSERT_EQ(bytes.size(), n);
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 7), static_cast<std::ptrdiff_t>(n)) << n << " " << threads;
      // A zero fill of a large block is skipped because fresh blocks are zero: the memory that
      // held the sevens must not come back unfilled.
      allocateVector<std::uint8_t>(bytes, n, 0, threads);
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(n)) << n << " " << threads;
      Array3D<std::int16_t> status;
      status.allocate(static_cast<int>(n % 1000) + 1, 97, 101, static_cast<std::int16_t>(0x0102), threads);
      EXPECT_EQ(std::count(status.data(), status.data() + status.size(), 0x0102),
                static_cast<std::ptrdiff_t>(status.size()));
      MapVector<double> values;
      allocateVector(values, n / 8 + 1, 1.5, threads);
      EXPECT_EQ(std::count(values.begin(), values.end(), 1.5), static_cast<std::ptrdiff_t>(n / 8 + 1));
    }
  }
}

}  // namespace
}  // namespace varnelo
