// Worker threads: as many as the CPUs the process may run on (its affinity
// mask), started when work first needs them. Tasks run with the interrupts
// held; what they raise is kept in a Stop and raised again on the main
// thread when its turn comes in the run's output.
#pragma once

#include <atomic>
#include <functional>

#include "state/failure.h"

namespace korva::workers {

// CPUs in the affinity mask of the process (at least 1).
int cpus();

// Threads the run may use: cpus(), or fewer after limit(n) (tests and
// benchmarks only; 0 lifts the limit).
int threads();
void limit(int n);

// Work storage that every worker thread reserves before it takes a task:
// a thread for which `prepare` returns false ends at once, as a thread
// that cannot start does, and leaves its work to the threads there are (or
// to the caller). Null: none. Set before the first task.
void prepare_threads(bool (*prepare)());

// Runs `task` on a worker thread, or on the caller when no thread can
// start. The task lets nothing out: it keeps its stops in a Stop. The pool
// holds threads() - 1 threads: a caller that waits for submitted work
// takes its share with help().
void submit(std::function<void()> task);

// Runs one queued task on the caller, so that a thread waiting for
// submitted work does some of it rather than idle. False when none is
// queued.
bool help();

// Calls f(0) .. f(n - 1), the caller and the idle workers taking the calls
// in turn. Whatever a call raises is raised again on the caller once every
// call has ended: the stop of the lowest call, when several stop.
void parallel_for(int n, const std::function<void(int)>& f);

using korva::Cancelled;

namespace detail {
extern std::atomic<bool> cancel_flag;
}

// True once a stop has cancelled the remaining work.
inline bool cancelled() { return detail::cancel_flag.load(std::memory_order_relaxed); }

// Lets the queued and running work end early; whoever waits for it still
// waits until it has ended.
void cancel();

// Waits for every task, then ends the worker threads.
void shutdown();

}  // namespace korva::workers
