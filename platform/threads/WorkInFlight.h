// How much work the process has under way on its run loops and dispatch
// queues, for a host that waits until what it set going has been handled
// (a program driving the app step by step) rather than for a quiet moment.
// Each count takes in a piece of work when it is handed over and lets it go
// once it has run to its end; what a piece hands on to a run loop or a
// queue is counted before the piece stops counting. Work waiting for a
// delay (a timer, a delayed dispatch) is not counted before it comes due.
// Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Performs queued on any run loop of the process (RunLoop::perform, the main
// queue's work) that have not yet run to their end.
size_t runLoopWorkInFlight();
// Work given to the dispatch queues other than the main one (through a
// serial or concurrent queue once it is its turn) that has not ended yet.
size_t dispatchWorkInFlight();

}  // namespace platform
