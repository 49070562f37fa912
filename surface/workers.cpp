#include "surface/workers.h"

#include <iostream>

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "grid/console.h"

namespace varnelo {

int& threadCount() {
  static int count = -1;
  return count;
}

int resolveWorkerCount(bool print) {
  int workers;
  if (threadCount() == -1) {
    workers = static_cast<int>(boost::thread::hardware_concurrency());
    if (workers < 1) workers = 1;
    if (print) std::cout << INFO << "Detected " << workers << " cores";
  } else {
    workers = threadCount();
    if (print) std::cout << INFO << "Forcing user selected num threads " << workers;
  }
  return workers;
}

void runBlocks(int workers, int n, const std::function<void(int, int, int)>& work) {
  const int q = n / workers;
  const int r = n % workers;
  boost::thread_group group;
  for (int t = 0; t < workers; ++t) group.create_thread(boost::bind(work, t, t * q, t * q + q));
  if (r > 0) group.create_thread(boost::bind(work, workers, workers * q, workers * q + r));
  group.join_all();
}

}  // namespace varnelo
