#include "grid/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varnelo {

namespace {

// Set while this thread runs a step's body (or owns a step): a step started there cannot wait for
// the kept threads, which may be the ones running the outer step.
thread_local bool insideStep = false;

// The kept threads' handles in a forked child (see WorkerPool::abandonAfterFork).
std::vector<std::thread>* threadsLetGo = nullptr;

// The first exception of a step's bodies.
class FirstFailure {
 public:
  void record(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

void runBody(const std::function<void(int)>& body, int worker, FirstFailure& failure) {
  const bool outer = insideStep;
  insideStep = true;
  try {
    body(worker);
  } catch (...) {
    failure.record(std::current_exception());
  }
  insideStep = outer;
}

// A step on threads of its own, for a step that finds the kept threads busy.
void runOnFreshThreads(int workers, const std::function<void(int)>& body) {
  FirstFailure failure;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(runBody, std::cref(body), w, std::ref(failure));
    } catch (const std::system_error&) {
      break;
    }
  }
  runBody(body, 0, failure);
  for (std::thread& t : threads) t.join();
  failure.rethrow();
}

// Kept thread w (1, 2, ...) waits for a new step, runs body(w) when the step wants that many
// workers, and reports back. A step is posted only once the last one has finished (the owner
// lock), so a thread cannot miss one: the step it has not run yet cannot have finished.
class WorkerPool {
 public:
  WorkerPool() {
    static WorkerPool* self = nullptr;
    self = this;
    pthread_atfork(nullptr, nullptr, [] { self->abandonAfterFork(); });
  }

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // False when another thread owns the pool.
  bool tryRun(int workers, const std::function<void(int)>& body) {
    std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
    if (!owner || abandoned_) return false;
    grow(workers - 1);
    FirstFailure failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      helpers_ = std::min(workers - 1, static_cast<int>(threads_.size()));
      running_ = helpers_;
      body_ = &body;
      failure_ = &failure;
      ++step_;
    }
    wake_.notify_all();
    runBody(body, 0, failure);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return running_ == 0; });
      body_ = nullptr;
      failure_ = nullptr;
    }
    failure.rethrow();
    return true;
  }

 private:
  // A forked child has only the thread that forked: the kept threads are not there to wait for.
  // Their handles are let go of unjoined (destroying one would end the process), and the child's
  // steps start threads of their own.
  void abandonAfterFork() {
    abandoned_ = true;
    threadsLetGo = new std::vector<std::thread>(std::move(threads_));
  }

  void grow(int wanted) {
    while (static_cast<int>(threads_.size()) < wanted) {
      const int worker = static_cast<int>(threads_.size()) + 1;
      try {
        threads_.emplace_back([this, worker] { serve(worker); });
      } catch (const std::system_error&) {
        return;  // the step runs on the threads there are
      }
    }
  }

  void serve(int worker) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || step_ != seen; });
      if (stop_) return;
      seen = step_;
      if (worker > helpers_) continue;
      const std::function<void(int)>& body = *body_;
      FirstFailure& failure = *failure_;
      lock.unlock();
      runBody(body, worker, failure);
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex owner_;  // held by the thread whose step the pool runs
  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* body_ = nullptr;
  FirstFailure* failure_ = nullptr;
  unsigned long step_ = 0;
  int helpers_ = 0;  // kept threads 1 .. helpers_ take part in the step
  int running_ = 0;  // of those, the ones still running it
  bool stop_ = false;
  bool abandoned_ = false;  // in a forked child
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

void runOnWorkers(int workers, const std::function<void(int)>& body) {
  if (workers <= 1) {
    body(0);
    return;
  }
  if (insideStep || !pool().tryRun(workers, body)) runOnFreshThreads(workers, body);
}

}  // namespace varnelo
