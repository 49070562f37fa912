#include "grid/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "grid/worker_pool.h"

namespace varnelo {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMiB = 1024.0 * 1024.0;

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first number of a cgroup file; "max" (v2 without a limit) and unreadable files are infinite.
double readLimit(const std::string& path) {
  const std::string text = readWholeFile(path);
  if (text.empty() || text.compare(0, 3, "max") == 0) return kInfinity;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(value >= 0)) return kInfinity;
  // v1 writes "no limit" as the largest page-aligned 63-bit number.
  if (value >= 0x7ffffffffffff000 * 0.999) return kInfinity;
  return value;
}

double readUsage(const std::string& path) {
  const double usage = readLimit(path);
  return std::isfinite(usage) ? usage : 0;
}

// Free room in the cgroup directory `dir` and its ancestors up to `root`: each level may set
// its own limit, and the tightest one is the one the kernel enforces first.
double roomAlongHierarchy(const std::string& root, std::string relative, const char* limitFile,
                          const char* usageFile) {
  double room = kInfinity;
  while (true) {
    const std::string dir = root + relative;
    const double limit = readLimit(dir + "/" + limitFile);
    if (std::isfinite(limit)) room = std::min(room, std::max(0.0, limit - readUsage(dir + "/" + usageFile)));
    if (relative.empty() || relative == "/") break;
    const std::size_t slash = relative.find_last_of('/');
    relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
  return room;
}

}  // namespace

void throwAllocationError(const char* message, double bytes) {
  char size[64];
  std::snprintf(size, sizeof size, "(%.1f MB)", bytes / kMiB);
  throw Error(std::string(message) + size, {"Reduce Grid_scale or the size of the problem"});
}

void* allocateLargeBlock(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  const std::size_t length = (bytes + page - 1) / page * page;
  if (length < bytes) throw std::bad_alloc();
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
  madvise(block, length, MADV_NOHUGEPAGE);  // also where huge pages are the system's default
#endif
  return block;
}

void releaseLargeBlock(void* block, std::size_t bytes) noexcept {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  munmap(block, (bytes + page - 1) / page * page);
}

void parallelFill(void* data, std::size_t n, std::size_t elementSize, const void* value, int threads) {
  if (n == 0) return;
  char* bytes = static_cast<char*>(data);
  const auto fillRange = [&](std::size_t first, std::size_t end) {
    bool allEqual = true;  // a value whose bytes are all equal is a memset
    const unsigned char* v = static_cast<const unsigned char*>(value);
    for (std::size_t b = 1; b < elementSize; ++b) allEqual = allEqual && v[b] == v[0];
    if (allEqual) {
      std::memset(bytes + first * elementSize, v[0], (end - first) * elementSize);
    } else if (end > first) {
      // Write one element, then copy what is written onto what follows in doubling blocks.
      char* start = bytes + first * elementSize;
      const std::size_t total = (end - first) * elementSize;
      std::memcpy(start, value, elementSize);
      for (std::size_t done = elementSize; done < total;) {
        const std::size_t step = std::min(done, total - done);
        std::memcpy(start + done, start, step);
        done += step;
      }
    }
  };
  // Below a few megabytes a thread costs more than the page faults it would share.
  constexpr std::size_t kBytesPerWorker = std::size_t{4} << 20;
  int workers = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  workers = std::max(1, std::min<int>(workers, static_cast<int>(n * elementSize / kBytesPerWorker)));
  if (workers == 1) {
    fillRange(0, n);
    return;
  }
  // Chunks are whole pages, so no page is first touched by two threads; four per worker even out
  // a worker that starts late.
  const std::size_t page = 4096;
  const std::size_t perPage = page % elementSize == 0 ? page / elementSize : 1;
  std::size_t chunk = (n + 4 * static_cast<std::size_t>(workers) - 1) / (4 * static_cast<std::size_t>(workers));
  chunk = (chunk + perPage - 1) / perPage * perPage;
  std::atomic<std::size_t> next{0};
  runOnWorkers(workers, [&](int) {
    for (std::size_t first = next.fetch_add(chunk); first < n; first = next.fetch_add(chunk))
      fillRange(first, std::min(n, first + chunk));
  });
}

std::size_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

double memAvailableFromMeminfo(const std::string& meminfo) {
  const std::size_t at = meminfo.find("MemAvailable:");
  if (at == std::string::npos) return kInfinity;
  char* end = nullptr;
  const char* start = meminfo.c_str() + at + std::strlen("MemAvailable:");
  const double kilobytes = std::strtod(start, &end);
  if (end == start || !(kilobytes >= 0)) return kInfinity;
  return kilobytes * 1024.0;
}

double cgroupRoomBytes(const std::string& cgroupRoot, const std::string& selfCgroup) {
  double room = kInfinity;
  std::istringstream lines(selfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (controllers.empty()) {
      room = std::min(room, roomAlongHierarchy(cgroupRoot, path, "memory.max", "memory.current"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      const std::string root = cgroupRoot + "/memory";
      // Inside a container the controller's root is often this process's own cgroup, under no
      // path at all: the mount's top files are then the ones that apply.
      double v1 = roomAlongHierarchy(root, path, "memory.limit_in_bytes", "memory.usage_in_bytes");
      if (readWholeFile(root + path + "/memory.limit_in_bytes").empty())
        v1 = std::min(v1, roomAlongHierarchy(root, "", "memory.limit_in_bytes", "memory.usage_in_bytes"));
      room = std::min(room, v1);
    }
  }
  return room;
}

double addressSpaceRoomBytes() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kInfinity;
  // VmSize of /proc/self/status, in kB.
  const std::string status = readWholeFile("/proc/self/status");
  double used = 0;
  const std::size_t at = status.find("VmSize:");
  if (at != std::string::npos) used = std::strtod(status.c_str() + at + 7, nullptr) * 1024.0;
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

double workerStackBytes(int threads) {
  const int workers = threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  struct rlimit stack {};
  double perThread = 8.0 * 1024 * 1024;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    perThread = static_cast<double>(stack.rlim_cur);
  return (workers + 1) * perThread;
}

AvailableMemory availableMemory() {
  AvailableMemory result;
  const auto consider = [&](double bytes, const char* name) {
    if (bytes < result.bytes) {
      result.bytes = bytes;
      result.limit = name;
    }
  };
  consider(memAvailableFromMeminfo(readWholeFile("/proc/meminfo")), "MemAvailable");
  consider(cgroupRoomBytes("/sys/fs/cgroup", readWholeFile("/proc/self/cgroup")), "cgroup");
  consider(addressSpaceRoomBytes(), "RLIMIT_AS");
  return result;
}

}  // namespace varnelo
