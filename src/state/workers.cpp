#include "state/workers.h"

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "state/failure.h"
#include "state/interrupts.h"

namespace korva::workers {

namespace detail {
std::atomic<bool> cancel_flag{false};
}

namespace {

int limit_n = 0;

struct Pool {
  std::mutex mu;
  std::condition_variable work;  // a task is queued, or the pool ends
  std::condition_variable idle;  // a task has finished
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  int waiting = 0;  // threads waiting for a task
  int running = 0;  // tasks being run
  bool quit = false;

  ~Pool() { stop_all(); }

  void loop() {
    interrupts::hold_for_good();
    MessagesDeferred deferred;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++waiting;
      work.wait(lock, [this] { return quit || !queue.empty(); });
      --waiting;
      if (queue.empty()) return;  // quit
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running;
      idle.notify_all();
    }
  }

  // Queues a task; a new thread starts when every waiting one already has
  // a task to take and the pool is below its size. A thread that cannot
  // start (no memory, a process limit) leaves the work to those there are;
  // false when there is none, and the caller must run the task itself.
  bool push(std::function<void()>& task, bool first) {
    std::lock_guard<std::mutex> lock(mu);
    if (int(queue.size()) >= waiting && int(threads.size()) < workers::threads()) {
      try {
        // Held here, so that the new thread starts with the interrupts held
        // and none can reach it before loop() holds them for good.
        interrupts::Held held;
        threads.emplace_back([this] { loop(); });
      } catch (const std::exception&) {
        // carry on with the threads there are
      }
    }
    if (threads.empty()) return false;
    try {
      if (first)
        queue.push_front(std::move(task));
      else
        queue.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
      return false;
    }
    work.notify_one();
    return true;
  }

  void wait_all(bool drop) {
    std::unique_lock<std::mutex> lock(mu);
    if (drop) queue.clear();
    idle.wait(lock, [this] { return queue.empty() && running == 0; });
  }

  void stop_all() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
      queue.clear();
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
    quit = false;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// One parallel loop, shared by the caller and the workers that help it.
struct Loop {
  std::function<void(int)> f;
  int n = 0;
  std::atomic<int> next{0};
  std::atomic<int> lowest{0};  // lowest call that stopped (n: none yet)
  std::mutex mu;
  std::condition_variable done_cv;
  int done = 0;
  Exit failure;  // of the call `lowest`
  bool failure_no_memory = false;
  bool cancelled = false;

  // Takes calls until none is left. Once a call has stopped, the calls
  // above it are passed over; those below it still run, so that the stop
  // raised is the lowest call's.
  void run() {
    MessagesDeferred deferred;
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= n) return;
      bool stopped = false, no_memory = false, was_cancelled = workers::cancelled();
      Exit e;
      if (!was_cancelled && i < lowest.load()) {
        try {
          f(i);
        } catch (Exit& x) {
          e = std::move(x);
          stopped = true;
        } catch (const std::bad_alloc&) {
          no_memory = true;  // no message: there is no memory to build one
          stopped = true;
        } catch (const Cancelled&) {
          was_cancelled = true;
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      if (stopped && i < lowest.load()) {
        lowest.store(i);
        failure = std::move(e);
        failure_no_memory = no_memory;
      }
      cancelled = cancelled || was_cancelled;
      if (++done == n) done_cv.notify_all();
    }
  }
};

}  // namespace

int cpus() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int k = CPU_COUNT(&set);
    return k > 0 ? k : 1;
  }();
  return n;
}

int threads() { return limit_n > 0 && limit_n < cpus() ? limit_n : cpus(); }

void limit(int n) { limit_n = n; }

void submit(std::function<void()> task) {
  if (pool().push(task, false)) return;
  // No thread could be started: the caller does the work, as a worker would.
  MessagesDeferred deferred;
  task();
}

void parallel_for(int n, const std::function<void(int)>& f) {
  if (threads() <= 1 || n <= 1) {
    for (int i = 0; i < n; ++i) f(i);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->f = f;
  loop->n = n;
  loop->lowest = n;
  const int helpers = std::min(n, threads()) - 1;
  for (int h = 0; h < helpers; ++h) {
    std::function<void()> help = [loop] { loop->run(); };
    if (!pool().push(help, true)) break;
  }
  loop->run();
  std::unique_lock<std::mutex> lock(loop->mu);
  loop->done_cv.wait(lock, [&] { return loop->done == n; });
  if (loop->lowest < n) {
    if (loop->failure_no_memory) throw std::bad_alloc();
    raise_stop(std::move(loop->failure));
  }
  if (loop->cancelled) throw Cancelled{};
}

void cancel() {
  detail::cancel_flag.store(true);
  pool().wait_all(true);
}

void shutdown() {
  pool().wait_all(false);
  pool().stop_all();
  detail::cancel_flag.store(false);
}

}  // namespace korva::workers
