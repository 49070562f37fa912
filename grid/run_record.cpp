/*
 * Accumulates named durations and counts in one process-wide record that is built on first use.
 * Every function that touches the lists holds the record's mutex for its whole body, and the two
 * list readers return copies, so a caller can walk a result while other threads go on recording.
 */
#include "grid/run_record.h"

#include <mutex>

namespace varnelo {

namespace {
struct Record {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> phases;
  std::vector<std::pair<std::string, long long>> counts;
};
Record& record() {
  static Record r;
  return r;
}
template <class V, class T>
void add(V& list, const std::string& name, T amount) {
  // The linear scan keeps names in first-recorded order. A repeated name adds to its entry: 1.5
  // and then 0.5 under one name leave a single 2.0.
  for (auto& entry : list)
    if (entry.first == name) {
      entry.second += amount;
      return;
    }
  list.emplace_back(name, amount);
}
}  // namespace

void recordPhase(const std::string& name, double seconds) {
  std::lock_guard<std::mutex> lock(record().mutex);
  add(record().phases, name, seconds);
}

void recordCount(const std::string& name, long long amount) {
  std::lock_guard<std::mutex> lock(record().mutex);
  add(record().counts, name, amount);
}

std::vector<std::pair<std::string, double>> recordedPhases() {
  std::lock_guard<std::mutex> lock(record().mutex);
  return record().phases;
}

std::vector<std::pair<std::string, long long>> recordedCounts() {
  std::lock_guard<std::mutex> lock(record().mutex);
  return record().counts;
}

long long recordedCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(record().mutex);
  for (const auto& entry : record().counts)
    if (entry.first == name) return entry.second;
  return 0;
}

void clearRunRecord() {
  std::lock_guard<std::mutex> lock(record().mutex);
  record().phases.clear();
  record().counts.clear();
}

}  // namespace varnelo
