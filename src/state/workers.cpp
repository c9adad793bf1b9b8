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

#include "state/interrupts.h"

namespace korva::workers {

namespace detail {
std::atomic<bool> cancel_flag{false};
}

namespace {

std::atomic<int> limit_n{0};

std::atomic<bool (*)()> preparation{nullptr};

struct Pool {
  std::mutex mu;
  std::condition_variable work;     // a task is queued, or the pool ends
  std::condition_variable idle;     // a task has finished
  std::condition_variable started;  // a new thread has reserved its work storage, or could not
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  int ready = 0;    // threads that have their work storage and take tasks
  int waiting = 0;  // threads waiting for a task
  int running = 0;  // tasks being run
  bool quit = false;
  bool start_failed = false;  // a thread could not start: no more are tried

  // How the start of a thread went: 0 under way, 1 ready, -1 failed.
  struct Start {
    int state = 0;
  };

  ~Pool() { stop_all(); }

  void begin(Start* s) {
    interrupts::hold_for_good();
    bool (*prepare)() = preparation.load();
    const bool ok = !prepare || prepare();
    {
      std::lock_guard<std::mutex> lock(mu);
      s->state = ok ? 1 : -1;
      if (ok) ++ready;
    }
    started.notify_all();
    if (ok) loop();
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++waiting;
      work.wait(lock, [this] { return quit || !queue.empty(); });
      --waiting;
      if (queue.empty()) return;  // quit
      run_front(lock);
    }
  }

  // Runs the task at the front of the queue, the lock released meanwhile.
  void run_front(std::unique_lock<std::mutex>& lock) {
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

  // Starts one more thread and waits until it has reserved its work
  // storage. A thread that cannot start (no memory, a process limit) or
  // cannot reserve its storage leaves the work to those there are, and no
  // other is tried.
  void start(std::unique_lock<std::mutex>& lock) {
    Start s;
    try {
      // Held here, so that the new thread starts with the interrupts held
      // and none can reach it before begin() holds them for good.
      interrupts::Held held;
      threads.emplace_back([this, &s] { begin(&s); });
    } catch (const std::exception&) {
      start_failed = true;
      return;
    }
    started.wait(lock, [&s] { return s.state != 0; });
    if (s.state < 0) start_failed = true;  // the thread has ended; it is joined with the others
  }

  // Queues a task (at the front when `first`); a new thread starts when
  // every waiting one already has a task to take and the pool is below its
  // size. A task is queued only while a thread is ready to take it. False
  // when there is none or the task cannot be queued: `task` is left as it
  // was, and the caller must do the work itself.
  bool push(std::function<void()>& task, bool first) {
    std::unique_lock<std::mutex> lock(mu);
    // The caller takes its share of the work (parallel_for, help()), so the
    // pool holds one thread fewer than the run may use.
    if (!start_failed && int(queue.size()) >= waiting && int(threads.size()) < workers::threads() - 1) start(lock);
    if (ready == 0) return false;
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

  // Runs the task at the front of the queue on the caller. False when
  // none is queued.
  bool run_one() {
    std::unique_lock<std::mutex> lock(mu);
    if (queue.empty()) return false;
    run_front(lock);
    return true;
  }

  void wait_all() {
    std::unique_lock<std::mutex> lock(mu);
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
    ready = 0;
    quit = false;
    start_failed = false;
  }
};

// Whether the pool has been made: the exit path makes none, since making
// one reserves memory, which may have run out then.
std::atomic<bool> pool_made{false};

Pool& pool() {
  static Pool p;
  pool_made.store(true, std::memory_order_relaxed);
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
  Stop stop;  // of the call `lowest`

  // Takes calls until none is left. Once a call has stopped, the calls
  // above it are passed over; those below it still run, so that the stop
  // raised is the lowest call's. A call taken after a cancel stops as
  // cancelled without running.
  void run() {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= n) return;
      Stop s;
      if (i < lowest.load())
        s.capture([&] {
          if (workers::cancelled()) throw Cancelled{};
          f(i);
        });
      std::lock_guard<std::mutex> lock(mu);
      if (s.held() && i < lowest.load()) {
        lowest.store(i);
        stop = std::move(s);
      }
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

int threads() {
  const int n = limit_n.load(std::memory_order_relaxed);
  return n > 0 && n < cpus() ? n : cpus();
}

void limit(int n) { limit_n.store(n); }

void prepare_threads(bool (*prepare)()) { preparation.store(prepare); }

void submit(std::function<void()> task) {
  if (pool().push(task, false)) return;
  task();  // no thread to take it: the caller does the work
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
    std::function<void()> help;
    try {
      help = [loop] { loop->run(); };
    } catch (const std::bad_alloc&) {
      break;  // the calls are left to the threads already helping
    }
    if (!pool().push(help, true)) break;
  }
  loop->run();
  {
    std::unique_lock<std::mutex> lock(loop->mu);
    loop->done_cv.wait(lock, [&] { return loop->done == n; });
  }
  loop->stop.raise_if_held();
}

bool help() { return pool().run_one(); }

void cancel() { detail::cancel_flag.store(true); }

void shutdown() {
  if (pool_made.load(std::memory_order_relaxed)) {
    pool().wait_all();
    pool().stop_all();
  }
  detail::cancel_flag.store(false);
}

}  // namespace korva::workers
