#ifndef VARNELO_SURFACE_WORKERS_H
#define VARNELO_SURFACE_WORKERS_H

// Worker threads of the ray casting and of the boundary-grid-point projection.

#include <functional>

namespace varnelo {

// Process-wide thread setting (Number_thread): -1 = one worker per processor core.
int& threadCount();

// Number of workers T for the current setting; prints the "Detected"/"Forcing" line when asked.
int resolveWorkerCount(bool print);

// Splits [0, n) into T equal contiguous blocks plus one block for the remainder, and runs
// work(worker, first, end) for each block on its own thread; returns after all have joined.
// The remainder block, when present, has worker index T.
void runBlocks(int workers, int n, const std::function<void(int worker, int first, int end)>& work);

}  // namespace varnelo

#endif
