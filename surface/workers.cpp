/*
 * Works out how many processors this process may use, and shares loop work among worker threads.
 * The count starts from the affinity mask and is capped by the tightest CPU quota found on the way
 * from the process's cgroup up to the mount point. The functions that parse text are separate from
 * those that read /proc and the quota files, and an unreadable file reaches them as empty text. In
 * the quota functions 0 means "no limit", so each minimum has to skip it. runDynamic takes its
 * worker count from the caller, and its threads share a single atomic counter.
 */
#include "surface/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "grid/console.h"
#include "grid/worker_pool.h"

namespace varnelo {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads one number that must be the whole of `text` apart from surrounding white space.
bool wholeNumber(const std::string& text, double& value) {
  std::istringstream in(text);
  std::string rest;
  return static_cast<bool>(in >> value) && !(in >> rest);
}

int affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // More CPUs than a cpu_set_t holds, or no affinity interface: every core is usable.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

// Both hierarchies are asked because a host can mount v2 beside a v1 cpu controller. If v2 gives 0
// and v1 gives 1.5, the result is 1.5: the limit == 0 test lets the first real limit in.
double quotaProcessors() {
  const std::string mountinfo = readFile("/proc/self/mountinfo");
  const std::string cgroups = readFile("/proc/self/cgroup");
  double limit = 0;
  for (const bool v2 : {true, false}) {
    CgroupMount mount = cgroupMount(mountinfo, v2);
    // Without a matching mount the usual location is tried. Root "/" makes cgroupDirectories
    // append the whole cgroup path to it.
    if (mount.mountPoint.empty()) mount = {"/", v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu"};
    const double cpus = cgroupCpuLimit(cgroupDirectories(mount, cgroupPath(cgroups, v2)), v2);
    if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
  }
  return limit;
}

}  // namespace

double cgroupV2CpuLimit(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota, rest;
  double period = 100000;  // the kernel's default when the file names only the quota
  if (!(in >> quota) || quota == "max") return 0;
  // A failed numeric read can store 0 in period, so the default is assigned again. "150000 100000"
  // and "150000" alone both give 1.5.
  if (!(in >> period)) period = 100000;
  if (in >> rest) return 0;
  double value;
  // Written as !(x > 0) so that a NaN is turned away too, which x <= 0 would let through.
  if (!wholeNumber(quota, value) || !(value > 0) || !(period > 0)) return 0;
  return value / period;
}

double cgroupV1CpuLimit(const std::string& quota, const std::string& period) {
  double q, p;
  // A quota of -1 fails q > 0, and the empty text of an absent file fails wholeNumber; both end as
  // "no limit". 50000 over 100000 gives 0.5.
  if (!wholeNumber(quota, q) || !wholeNumber(period, p) || !(q > 0) || !(p > 0)) return 0;
  return q / p;
}

std::string cgroupPath(const std::string& procSelfCgroup, bool v2) {
  std::istringstream in(procSelfCgroup);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-id:controller-list:path (the path may itself hold ':').
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2) {
      if (id == "0" && controllers.empty()) return path;
      continue;
    }
    // Whole names are compared, so "cpu,cpuacct" matches while "cpuset" does not.
    std::istringstream list(controllers);
    std::string controller;
    while (std::getline(list, controller, ','))
      if (controller == "cpu") return path;
  }
  return {};
}

CgroupMount cgroupMount(const std::string& mountinfo, bool v2) {
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream head(line.substr(0, separator)), tail(line.substr(separator + 3));
    std::string id, parent, device, root, mountPoint, type, source, options;
    if (!(head >> id >> parent >> device >> root >> mountPoint) || !(tail >> type >> source)) continue;
    tail >> options;
    if (v2) {
      if (type == "cgroup2") return {root, mountPoint};
      continue;
    }
    if (type != "cgroup") continue;
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ','))
      if (option == "cpu") return {root, mountPoint};
  }
  return {};
}

std::vector<std::string> cgroupDirectories(const CgroupMount& mount, const std::string& path) {
  if (mount.mountPoint.empty()) return {};
  // The part of the path below the mounted root; a path outside it (a cgroup namespace that
  // shows the host's path) leaves only the mount point itself.
  std::string relative;
  // With root "/box/a", the path "/box/a/x" leaves "/x". The check for a following '/' keeps
  // "/box/ab" from passing as a child of "/box/a".
  if (mount.root == "/")
    relative = path;
  else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
           (path.size() == mount.root.size() || path[mount.root.size()] == '/'))
    relative = path.substr(mount.root.size());
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::vector<std::string> directories;
  for (;;) {
    directories.push_back(mount.mountPoint + relative);
    if (relative.empty()) break;
    // Cuts the last component: "/a/b" lists mount/a/b, mount/a and then the mount point. This
    // relies on relative beginning with '/', as cgroup paths do.
    relative.erase(relative.rfind('/'));
  }
  return directories;
}

double cgroupCpuLimit(const std::vector<std::string>& directories, bool v2) {
  double limit = 0;
  for (const std::string& dir : directories) {
    const double cpus = v2 ? cgroupV2CpuLimit(readFile(dir + "/cpu.max"))
                           : cgroupV1CpuLimit(readFile(dir + "/cpu.cfs_quota_us"), readFile(dir + "/cpu.cfs_period_us"));
    if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
  }
  return limit;
}

int usableProcessors(int affinityCount, double quotaCpus) {
  int count = std::max(1, affinityCount);
  // The small subtraction keeps rounding noise from adding a processor: 3.0000000001 gives 3, not
  // 4. A quota of 0.5 still gives 1.
  if (quotaCpus > 0) count = std::min(count, static_cast<int>(std::ceil(quotaCpus - 1e-9)));
  return std::max(1, count);
}

int availableProcessors() { return usableProcessors(affinityProcessors(), quotaProcessors()); }

int runnableThreads(const std::string& loadavg) {
  std::istringstream in(loadavg);
  std::string one, five, fifteen, threads;
  if (!(in >> one >> five >> fifteen >> threads)) return -1;
  const std::size_t slash = threads.find('/');
  if (slash == std::string::npos || slash == 0) return -1;
  double runnable;
  // The upper bound keeps the cast to int in range.
  if (!wholeNumber(threads.substr(0, slash), runnable) || !(runnable >= 0) || runnable > 1e9) return -1;
  return static_cast<int>(runnable);
}

bool roomForWorkers(int usable, int runnable, int workers) {
  // The asking thread is not counted against the workers. With 8 usable and 3 runnable, 2 are
  // others, so up to 6 workers fit.
  const int others = std::max(0, runnable - 1);
  return usable - others >= workers;
}

bool processorsFreeFor(int workers) {
  const int runnable = runnableThreads(readFile("/proc/loadavg"));
  return runnable < 0 || roomForWorkers(availableProcessors(), runnable, workers);
}

int resolveWorkerCount(int requested, bool print) {
  if (requested <= 0) {
    const int workers = availableProcessors();
    if (print) std::cout << INFO << "Detected " << workers << " cores";
    return workers;
  }
  if (print) std::cout << INFO << "Forcing user selected num threads " << requested;
  return requested;
}

int chunkSize(int n, int workers, int perWorker, int maximum) {
  // Multiplied in 64 bits so that large arguments can't overflow. For n = 1000, 4 workers and 8
  // chunks each, 1000 / 32 gives 31 items; n = 10 gives 0, raised to 1.
  const long long wanted = static_cast<long long>(std::max(1, workers)) * std::max(1, perWorker);
  const long long size = n / wanted;
  return static_cast<int>(std::max(1LL, std::min<long long>(size, std::max(1, maximum))));
}

void runDynamic(int workers, int n, int chunk, const std::function<void(int, int, int)>& work) {
  if (n <= 0) return;
  chunk = std::max(1, chunk);
  // Rounded up to count a short last chunk: 10 items in chunks of 4 make 3 chunks, so 8 requested
  // workers are cut to 3.
  const long long chunks = (static_cast<long long>(n) + chunk - 1) / chunk;
  workers = static_cast<int>(std::max(1LL, std::min<long long>(workers, chunks)));

  std::atomic<long long> next{0};
  runOnWorkers(workers, [&](int worker) {
    try {
      for (;;) {
        // Each fetch_add returns a different start, so ranges never overlap, and relaxed order is
        // enough because the counter carries no other data. It is 64 bits wide since every worker
        // pushes it past n once before stopping.
        const long long first = next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= n) break;
        work(worker, static_cast<int>(first), static_cast<int>(std::min<long long>(first + chunk, n)));
      }
    } catch (...) {
      next.store(n, std::memory_order_relaxed);  // the others stop after their current chunk
      throw;
    }
  });
}

}  // namespace varnelo
