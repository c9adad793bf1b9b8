// Worker threads: as many as the CPUs the process may run on (its affinity
// mask), started when work first needs them. Tasks run with the interrupts
// held and with their stop messages kept (the main thread shows them when
// their turn comes in the run's output).
#pragma once

#include <atomic>
#include <functional>

namespace korva::workers {

// CPUs in the affinity mask of the process (at least 1).
int cpus();

// Threads the run may use: cpus(), or fewer after limit(n) (tests and
// benchmarks only; 0 lifts the limit).
int threads();
void limit(int n);

// Runs `task` on a worker thread. A task catches its own stops.
void submit(std::function<void()> task);

// Calls f(0) .. f(n - 1), the caller and the idle workers taking the calls
// in turn; returns when all are done. A stop raised by a call is raised
// again on the caller (the one of the lowest call, when several stop).
void parallel_for(int n, const std::function<void(int)>& f);

// Thrown out of work that a stop has cancelled.
struct Cancelled {};

namespace detail {
extern std::atomic<bool> cancel_flag;
}

// True once a stop has cancelled the remaining work.
inline bool cancelled() { return detail::cancel_flag.load(std::memory_order_relaxed); }

// Drops the queued tasks, lets the running ones end early and waits for them.
void cancel();

// Waits for every task, then ends the worker threads.
void shutdown();

}  // namespace korva::workers
