#pragma once
// Work shared among a few threads, for the long loops of mesh finishing and camera fits.
#include <functional>

namespace brisvane::mesh {

// Runs work(0) … work(n − 1) side by side and waits for all: work(0) on the calling thread,
// each other one on a thread of its own (on the calling thread as well when no thread can
// be started). An exception thrown by a worker is rethrown here once every worker has
// finished (the first one stored wins).
void parallel(int n, const std::function<void(int)>& work);

}  // namespace brisvane::mesh
