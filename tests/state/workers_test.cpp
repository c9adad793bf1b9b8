// The worker pool: its size, parallel loops (every call once, nested loops,
// loops inside tasks), threads that cannot start, and stops and exceptions
// raised in calls and tasks.
#include "state/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure/lanes.h"
#include "measure/search.h"
#include "raised.h"
#include "state/failure.h"

namespace korva {
namespace {

class Workers : public ::testing::Test {
 protected:
  void TearDown() override {
    workers::shutdown();
    workers::prepare_threads(nullptr);
    workers::limit(0);
    match::use_kernel(lanes::best());
  }

  // 1, 3 and every CPU (fewer when the mask has fewer).
  static std::vector<int> thread_counts() {
    std::set<int> s = {1, std::min(3, workers::cpus()), workers::cpus()};
    return {s.begin(), s.end()};
  }
};

TEST_F(Workers, SizedByTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(workers::cpus(), CPU_COUNT(&set));
  EXPECT_EQ(workers::threads(), workers::cpus());
  const int n = workers::cpus();
  const struct { int limit, threads; } cases[] = {{1, 1}, {3, std::min(3, n)}, {n, n}, {n + 5, n}, {0, n}};
  for (const auto& c : cases) {
    workers::limit(c.limit);
    EXPECT_EQ(workers::threads(), c.threads) << "limit " << c.limit;
  }
}

// The pool is sized when first asked: in a fresh process whose mask has
// been narrowed first (a death test re-runs the test program).
void narrowed_mask_exit(int keep) {
  cpu_set_t set, narrow;
  CPU_ZERO(&set);
  CPU_ZERO(&narrow);
  sched_getaffinity(0, sizeof set, &set);
  for (int k = 0, kept = 0; k < CPU_SETSIZE && kept < keep; ++k)
    if (CPU_ISSET(k, &set)) {
      CPU_SET(k, &narrow);
      ++kept;
    }
  if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) std::_Exit(99);
  std::_Exit(workers::cpus() * 10 + workers::threads());
}

TEST(WorkersDeathTest, SizedByANarrowedMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Not workers::cpus(): the re-run program must not size the pool before the statement.
  for (int keep : {1, 2}) {
    if (keep > CPU_COUNT(&set)) break;
    EXPECT_EXIT(narrowed_mask_exit(keep), testing::ExitedWithCode(keep * 10 + keep), "") << keep << " CPUs";
  }
}

// No worker thread can start (every new thread asks for a stack larger than
// the machine has): the caller makes every call of a loop alone.
void loop_without_workers_exit() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(1) << 44);
  if (pthread_setattr_default_np(&attr) != 0) std::_Exit(99);
  std::vector<int> calls(500);
  try {
    workers::parallel_for(500, [&](int i) { ++calls[std::size_t(i)]; });
  } catch (const std::exception&) {
    std::_Exit(3);
  }
  for (int c : calls)
    if (c != 1) std::_Exit(4);
  std::_Exit(0);
}

TEST(WorkersDeathTest, LoopCompletesWhenNoWorkerCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loop_without_workers_exit(), testing::ExitedWithCode(0), "")
      << "3: the loop threw (a worker thread could not start), 4: a call was not made once";
}

TEST_F(Workers, ParallelForCallsEveryIndexOnce) {
  for (int t : thread_counts()) {
    workers::limit(t);
    for (int n : {0, 1, 2, 5, 997}) {
      std::vector<std::atomic<int>> calls(std::size_t(n) + 1);
      std::mutex mu;
      std::set<std::thread::id> seen;
      workers::parallel_for(n, [&](int i) {
        ASSERT_GE(i, 0);
        ASSERT_LT(i, n);
        ++calls[std::size_t(i)];
        // Enough work per call that the helpers get some of it.
        volatile double x = 0;
        for (int k = 0; k < 2000; ++k) x = x + k;
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(std::this_thread::get_id());
      });
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(calls[std::size_t(i)].load(), 1) << t << " threads, n " << n << ", index " << i;
      EXPECT_LE(int(seen.size()), t) << t << " threads, n " << n;
      if (t == 1 && n > 0) {
        EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()}) << "one thread: the caller alone";
      }
    }
  }
}

// Loops inside loops and inside submitted tasks complete, every inner call
// made once, however few threads there are to share them.
TEST_F(Workers, NestedLoopsComplete) {
  constexpr int OUTER = 12, INNER = 40;
  for (int t : thread_counts()) {
    workers::limit(t);
    std::vector<std::atomic<int>> calls(OUTER * INNER);
    workers::parallel_for(
        OUTER, [&](int i) { workers::parallel_for(INNER, [&](int j) { ++calls[std::size_t(i * INNER + j)]; }); });
    for (int k = 0; k < OUTER * INNER; ++k) ASSERT_EQ(calls[std::size_t(k)].load(), 1) << t << " threads, call " << k;

    // More tasks than threads, each running a loop with a loop inside.
    std::vector<std::atomic<int>> inner(OUTER * INNER * 3);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int task = 0; task < OUTER; ++task)
      workers::submit([&, task] {
        workers::parallel_for(INNER, [&](int j) {
          workers::parallel_for(3, [&](int k) { ++inner[std::size_t((task * INNER + j) * 3 + k)]; });
        });
        std::lock_guard<std::mutex> lock(mu);
        ++done;
        cv.notify_all();
      });
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == OUTER; }))
          << t << " threads: " << done << " of " << OUTER << " tasks ended";
    }
    for (std::size_t k = 0; k < inner.size(); ++k) ASSERT_EQ(inner[k].load(), 1) << t << " threads, call " << k;
  }
}

// A stop raised by calls of a loop reaches the caller: the status and message
// of the lowest call that stopped, the message shown once, on the caller.
TEST_F(Workers, StopOfTheLowestFailingCallReachesTheCaller) {
  const struct {
    const char* what;
    int n;
    std::vector<int> failing;
    int lowest;
  } cases[] = {
      {"the first call", 64, {0}, 0},        {"a middle call", 64, {37}, 37}, {"the last call", 64, {63}, 63},
      {"several calls", 64, {50, 9, 30}, 9}, {"every call", 64, {}, 0},
  };
  for (int t : thread_counts()) {
    workers::limit(t);
    for (const auto& c : cases) {
      // Many rounds: the threads take the calls in a different order each
      // time, and a call taken but not yet started must still run when a
      // higher one has stopped.
      for (int round = 0; round < 300; ++round) {
        auto fails = [&](int i) {
          if (c.failing.empty()) return true;
          for (int f : c.failing)
            if (f == i) return true;
          return false;
        };
        testing::internal::CaptureStderr();
        Exit got;
        bool stopped = false;
        try {
          workers::parallel_for(c.n, [&](int i) {
            if (fails(i)) raise_stop(Exit{10 + i % 50, "stop of call " + std::to_string(i)});
          });
        } catch (Exit& e) {
          got = e;
          stopped = true;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want = "stop of call " + std::to_string(c.lowest);
        ASSERT_TRUE(stopped) << c.what << ", " << t << " threads";
        ASSERT_EQ(got.message, want) << c.what << ", " << t << " threads, round " << round;
        ASSERT_EQ(got.status, 10 + c.lowest % 50) << c.what;
        ASSERT_TRUE(got.shown) << c.what;
        ASSERT_EQ(err, want + "\n") << c.what << ", " << t << " threads, round " << round;
      }
    }
  }
}

// A higher call that stops after a lower one has stopped does not take its
// place: call 1 stops only once call 0 has stopped and its stop has been
// kept, so that the last stop the loop sees is the higher one, every round.
// Waits until `holds` does, for a minute at the most.
template <class F>
bool poll_calls(F holds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!holds() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return holds();
}

bool until(const std::atomic<bool>& flag) {
  return poll_calls([&] { return flag.load(); });
}

TEST_F(Workers, LowestStopKeptWhenAHigherCallStopsLast) {
  if (workers::cpus() < 2) GTEST_SKIP() << "one CPU: the calls run one after the other on the caller";
  workers::limit(2);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> second_started{false}, first_stopped{false};
    testing::internal::CaptureStderr();
    Exit got;
    try {
      workers::parallel_for(2, [&](int i) {
        if (i == 0) {
          // Call 1 is under way on the other thread before call 0 stops.
          EXPECT_TRUE(until(second_started)) << "call 1 did not start";
          first_stopped = true;
          raise_stop(Exit{1, "stop of call 0"});
        }
        second_started = true;
        EXPECT_TRUE(until(first_stopped)) << "call 0 did not stop";
        // Time for call 0's stop to reach the loop before this one does.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        raise_stop(Exit{2, "stop of call 1"});
      });
    } catch (Exit& e) {
      got = e;
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.message, "stop of call 0") << "round " << round;
  }
}

// Whatever a call raises reaches the caller: the lowest failing call's, and
// only once every call has ended (none still runs, and every call below
// the lowest failing one has run).
TEST_F(Workers, AnythingACallRaisesReachesTheCallerOnceEveryCallHasEnded) {
  struct Failing {
    int call;
    char kind;  // 'e' a stop, 'm' memory running out, 'x' another exception, 'i' an int
  };
  const struct {
    const char* what;
    std::vector<Failing> failing;
    int lowest;
    std::string raised;
  } cases[] = {
      {"another exception", {{20, 'x'}}, 20, "exception call 20"},
      {"anything thrown", {{0, 'i'}}, 0, "int 0"},
      {"memory running out", {{63, 'm'}}, 63, "bad_alloc"},
      {"the lowest another exception", {{50, 'e'}, {9, 'x'}, {30, 'm'}}, 9, "exception call 9"},
      {"the lowest memory running out", {{41, 'x'}, {12, 'm'}, {60, 'i'}}, 12, "bad_alloc"},
      {"the lowest a stop", {{44, 'x'}, {3, 'e'}, {17, 'i'}}, 3, "exit 2 stop of call 3"},
  };
  constexpr int N = 64;
  for (int t : thread_counts()) {
    workers::limit(t);
    for (const auto& c : cases) {
      for (int round = 0; round < 100; ++round) {
        std::atomic<int> running{0};
        std::vector<std::atomic<int>> calls(N);
        testing::internal::CaptureStderr();
        const std::string got = raised([&] {
          workers::parallel_for(N, [&](int i) {
            ++running;
            ++calls[std::size_t(i)];
            volatile double x = 0;
            for (int k = 0; k < 2000; ++k) x = x + k;
            --running;
            for (const Failing& f : c.failing) {
              if (f.call != i) continue;
              if (f.kind == 'e') raise_stop(Exit{2, "stop of call " + std::to_string(i)});
              if (f.kind == 'm') throw std::bad_alloc();
              if (f.kind == 'x') throw std::runtime_error("call " + std::to_string(i));
              throw int(i);
            }
          });
        });
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, c.raised) << c.what << ", " << t << " threads, round " << round;
        ASSERT_EQ(running.load(), 0) << c.what << ", " << t << " threads: calls still running";
        for (int i = 0; i <= c.lowest; ++i)
          ASSERT_EQ(calls[std::size_t(i)].load(), 1) << c.what << ", " << t << " threads, call " << i;
      }
    }
  }
}

// A worker thread that cannot start is not tried again while the pool
// lives: once threads could start again, the loops still run on the caller.
void thread_not_tried_again_exit() {
  pthread_attr_t normal, huge;
  if (pthread_getattr_default_np(&normal) != 0) std::_Exit(99);
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t(1) << 44);
  if (pthread_setattr_default_np(&huge) != 0) std::_Exit(99);
  auto threads_used = [] {
    std::mutex mu;
    std::set<std::thread::id> seen;
    workers::parallel_for(200, [&](int) {
      volatile double x = 0;
      for (int k = 0; k < 50000; ++k) x = x + k;
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(std::this_thread::get_id());
    });
    return seen.size();
  };
  if (threads_used() != 1) std::_Exit(3);
  if (pthread_setattr_default_np(&normal) != 0) std::_Exit(99);
  if (threads_used() != 1) std::_Exit(4);
  std::_Exit(0);
}

TEST(WorkersDeathTest, AThreadThatCannotStartIsNotTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (workers::cpus() < 2) GTEST_SKIP() << "one CPU: no worker thread is ever started";
  EXPECT_EXIT(thread_not_tried_again_exit(), testing::ExitedWithCode(0), "")
      << "3: a worker started with no memory for its stack, 4: a thread start was tried again";
}

// Worker threads that cannot reserve their work storage: the thread whose
// preparation fails ends, takes no call or task, and no thread is tried
// after it; the work is done by the threads started before it, or by the
// caller alone.
std::atomic<int> preparations{0}, failing_preparation{0};
std::mutex unprepared_mu;
std::set<std::thread::id> unprepared;

bool prepare_but_one() {
  if (++preparations != failing_preparation.load()) return true;
  std::lock_guard<std::mutex> lock(unprepared_mu);
  unprepared.insert(std::this_thread::get_id());
  return false;
}

TEST_F(Workers, ThreadsWithoutWorkStorageLeaveTheirWorkToOthers) {
  if (workers::cpus() < 3) GTEST_SKIP() << "fewer than three CPUs: not two worker threads to start";
  workers::prepare_threads(&prepare_but_one);
  for (int failing : {1, 2}) {
    SCOPED_TRACE(std::to_string(failing) + "th thread without storage");
    workers::shutdown();
    preparations = 0;
    failing_preparation = failing;
    unprepared.clear();
    std::mutex mu;
    std::set<std::thread::id> seen;
    std::vector<std::atomic<int>> calls(300);
    auto note = [&] {
      volatile double x = 0;
      for (int k = 0; k < 20000; ++k) x = x + k;
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(std::this_thread::get_id());
    };
    workers::parallel_for(300, [&](int i) {
      ++calls[std::size_t(i)];
      note();
    });
    std::atomic<int> tasks{0};
    for (int t = 0; t < 40; ++t)
      workers::submit([&] {
        note();
        ++tasks;
      });
    workers::shutdown();  // waits for every task
    EXPECT_EQ(tasks.load(), 40);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(calls[std::size_t(i)].load(), 1) << "call " << i;
    EXPECT_EQ(preparations.load(), failing) << "threads tried";
    ASSERT_EQ(unprepared.size(), 1u);
    EXPECT_EQ(seen.count(*unprepared.begin()), 0u) << "work ran on the thread without storage";
    EXPECT_LE(int(seen.size()), failing) << "the caller and the threads started before the failing one";
  }
}

// A caller waiting for submitted work takes a queued task itself: each task
// runs once, the one taken by help() on the caller; with nothing queued
// help() does nothing.
TEST_F(Workers, HelpRunsAQueuedTaskOnTheCaller) {
  if (workers::cpus() < 2) GTEST_SKIP() << "one CPU: tasks run on the caller as they are submitted";
  workers::limit(2);  // one worker thread
  std::atomic<bool> release{false};
  std::atomic<int> first{0}, second{0};
  std::thread::id ran_second;
  workers::submit([&] {
    ++first;
    EXPECT_TRUE(until(release)) << "the first task was not released";
  });
  EXPECT_TRUE(poll_calls([&] { return first.load() == 1; })) << "the worker did not take the first task";
  workers::submit([&] {
    ++second;
    ran_second = std::this_thread::get_id();
  });
  EXPECT_TRUE(workers::help());
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(ran_second, std::this_thread::get_id());
  EXPECT_FALSE(workers::help()) << "nothing is queued";
  release = true;
  workers::shutdown();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
}

// A stop raised in a task is captured there: nothing shows on the worker,
// and raised again on the caller it is shown once. A loop run by a worker
// raises its lowest call's stop into the task's capture, unshown too.
TEST_F(Workers, StopsCapturedOnWorkerThreadsAreShownByTheCaller) {
  const std::string memory = failure_line("out of memory while reserving call 5");
  for (int t : thread_counts()) {
    workers::limit(t);
    testing::internal::CaptureStderr();
    Stop a, b;
    std::promise<void> a_done, b_done;
    workers::submit([&] {
      a.capture([] { stop("stopped in a task"); });
      a_done.set_value();
    });
    workers::submit([&] {
      b.capture([] {
        workers::parallel_for(16, [](int i) {
          if (i >= 5) fail_memory("call " + std::to_string(i));
        });
      });
      b_done.set_value();
    });
    ASSERT_EQ(a_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    workers::shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << t << " threads";

    testing::internal::CaptureStderr();
    EXPECT_EQ(raised([&] { a.raise_if_held(); }), "exit 1 stopped in a task") << t << " threads";
    EXPECT_EQ(raised([&] { b.raise_if_held(); }), "exit 2 " + memory) << t << " threads";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "stopped in a task\n" + memory + "\n") << t << " threads";
  }

  // A call that stops on a worker, not on the caller: shown once, by the caller.
  workers::limit(0);
  if (workers::threads() < 2) GTEST_SKIP() << "one CPU: no worker thread to stop on";
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> on_workers{0};
    testing::internal::CaptureStderr();
    std::string message;
    try {
      workers::parallel_for(256, [&](int i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (std::this_thread::get_id() != caller) {
          ++on_workers;
          stop("worker call " + std::to_string(i));
        }
      });
    } catch (Exit& e) {
      message = e.message;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (on_workers == 0) continue;  // the caller took every call
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(err, message + "\n") << "round " << round;
    return;
  }
  ADD_FAILURE() << "no call ran on a worker thread in 20 rounds";
}

}  // namespace
}  // namespace korva
