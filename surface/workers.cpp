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
  const int blocks = workers + (r > 0 ? 1 : 0);
  const auto end = [&](int t) { return t < workers ? t * q + q : workers * q + r; };
  boost::thread_group group;
  int started = 0;
  try {
    for (; started < blocks; ++started) group.create_thread(boost::bind(work, started, started * q, end(started)));
  } catch (const boost::thread_resource_error&) {
    // No more threads to be had (an address-space or process limit): the blocks not started run
    // here, so the started workers never outlive the state they share with this frame.
  }
  try {
    for (int t = started; t < blocks; ++t) work(t, t * q, end(t));
  } catch (...) {
    group.join_all();
    throw;
  }
  group.join_all();
}

}  // namespace varnelo
