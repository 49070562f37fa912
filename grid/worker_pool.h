#ifndef VARNELO_GRID_WORKER_POOL_H
#define VARNELO_GRID_WORKER_POOL_H

// The threads of a run, kept from one parallel step to the next.
//
// A run takes 30 (ses) to 80 (skin) parallel steps, and starting and joining seven threads for
// one costs about 0.3 ms: several percent of an 8-thread run on a small molecule. The steps hand
// their body to threads that wait between steps instead.

#include <functional>

namespace varnelo {

// Runs body(worker) on up to `workers` threads at once and returns when every one has returned;
// the calling thread is worker 0. The first exception a body throws is rethrown here, after all
// have returned. Bodies take their work from a shared counter: should the system refuse
// threads, fewer bodies run, and the ones that do must still finish the step.
//
// The kept threads serve one step at a time. A step started while they are busy (from inside a
// body, or from a second thread) starts threads of its own, as a step used to.
void runOnWorkers(int workers, const std::function<void(int worker)>& body);

}  // namespace varnelo

#endif
