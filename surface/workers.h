#ifndef VARNELO_SURFACE_WORKERS_H
#define VARNELO_SURFACE_WORKERS_H

// Worker threads of the engine (ray casting, boundary-grid-point detection and projection): how
// many there are, and how the work is handed out to them.

#include <functional>
#include <string>
#include <vector>

namespace varnelo {

// --- How many processors this process may use. The parsers take the files' text, so that they
// can be tried on any file content.

// CPUs a cgroup v2 "cpu.max" file ("quota period" or "max period") allows, or 0 when it sets no
// limit or does not parse.
double cgroupV2CpuLimit(const std::string& cpuMax);
// The same for the cgroup v1 pair cpu.cfs_quota_us / cpu.cfs_period_us (quota -1 = no limit).
double cgroupV1CpuLimit(const std::string& quota, const std::string& period);
// The cgroup path of this process from the text of /proc/self/cgroup: the v2 entry ("0::/path")
// when `v2`, else the v1 entry whose controller list holds "cpu"; empty when there is none.
std::string cgroupPath(const std::string& procSelfCgroup, bool v2);

struct CgroupMount {
  std::string root;        // the hierarchy's directory that is mounted
  std::string mountPoint;  // empty: no such mount
};
// The mount of the cgroup v2 hierarchy (`v2`) or of the v1 hierarchy holding the cpu
// controller, from the text of /proc/self/mountinfo.
CgroupMount cgroupMount(const std::string& mountinfo, bool v2);
// The directories whose limits apply to a process in cgroup `path`: its own, then each parent
// up to the mount point.
std::vector<std::string> cgroupDirectories(const CgroupMount& mount, const std::string& path);

// The tightest CPU limit the quota files in `directories` set (cpu.max when `v2`, else
// cpu.cfs_quota_us and cpu.cfs_period_us); 0 when none sets one.
double cgroupCpuLimit(const std::vector<std::string>& directories, bool v2);

// Processors the workers can really use: the affinity mask's CPUs, capped by a CPU quota when
// there is one (quotaCpus > 0). A fractional quota rounds up: 1.5 CPUs of quota still keep two
// threads busy three quarters of the time, which beats one thread. At least 1.
int usableProcessors(int affinityCount, double quotaCpus);
// usableProcessors for this process: sched_getaffinity, and the tightest cgroup CPU quota of its
// cgroup and of the cgroups above it (v2 and v1).
int availableProcessors();

// The threads the kernel counts as runnable now, from the text of /proc/loadavg (its fourth field,
// "runnable/existing"; the reading thread is one of them); -1 when the text does not parse.
int runnableThreads(const std::string& loadavg);
// Whether `workers` threads of this process would each find a processor of the `usable` ones
// while `runnable` threads are runnable (the asking thread among them, and standing for one of
// the workers).
bool roomForWorkers(int usable, int runnable, int workers);
// roomForWorkers for this process now (true when /proc/loadavg cannot be read). For work whose
// threads wait for each other by spinning, where one that loses its processor stalls the rest.
bool processorsFreeFor(int workers);

// Number of workers for a requested count (-1, 0 or any negative value = availableProcessors());
// prints the "Detected"/"Forcing" line when asked.
int resolveWorkerCount(int requested, bool print);

// --- Scheduling.

// Runs work(worker, first, end) over [0, n) in chunks of `chunk` items handed out by dynamic
// scheduling (an atomic next-chunk counter) to `workers` threads (worker = 0..workers-1), and
// returns after all have joined. Which worker gets which chunk varies from run to run, so work
// must write only per-item results, or per-worker ones that do not depend on the split. With
// one worker or a single chunk everything runs on the calling thread.
void runDynamic(int workers, int n, int chunk, const std::function<void(int worker, int first, int end)>& work);

// A chunk size for n items of uneven cost: about `perWorker` chunks per worker, between 1 and
// `maximum` items.
int chunkSize(int n, int workers, int perWorker, int maximum);

}  // namespace varnelo

#endif
