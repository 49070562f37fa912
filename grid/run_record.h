#ifndef VARNELO_GRID_RUN_RECORD_H
#define VARNELO_GRID_RUN_RECORD_H

// What a run measured about itself: per-phase wall times and named counts (warnings, approximated
// rays, ...). Any subsystem records into it; the application writes it into the run summary, so
// pipelines and benchmarks read numbers instead of parsing the console. Thread-safe.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

// Adds `seconds` to the phase `name` (phases keep the order in which they were first recorded).
void recordPhase(const std::string& name, double seconds);
// Adds `amount` to the count `name`.
void recordCount(const std::string& name, long long amount = 1);
std::vector<std::pair<std::string, double>> recordedPhases();
std::vector<std::pair<std::string, long long>> recordedCounts();
long long recordedCount(const std::string& name);  // 0 when never recorded
void clearRunRecord();

// Times the scope it lives in as one phase.
class PhaseTimer {
 public:
  explicit PhaseTimer(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() { stop(); }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  // Records now instead of at the end of the scope; later calls do nothing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    recordPhase(name_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  bool stopped_ = false;
};

}  // namespace varnelo

#endif
