// The structure loop's pipeline: its window under an allocation failure,
// the measures a stopped run leaves undone, and structure sources that are
// pipes whose writer stays open.
#include "driver/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "runner.h"
#include "state/cominfo.h"
#include "state/workers.h"

namespace korva {
namespace {

// ------------------------------------------------------------------ window

struct Item : InFlight {
  int value = 0;
};

// A window whose items can be made `can` times; then making one fails.
struct Limited {
  int made = 0;
  Window<Item> w;
  Limited(int capacity, int can)
      : w(capacity, [this, can]() -> std::unique_ptr<Item> {
          if (made == can) throw std::bad_alloc();
          ++made;
          return std::make_unique<Item>();
        }) {}
};

// Once an item cannot be made, the window holds the items it has and goes
// on with them: every item comes out once, in the order it went in, however
// far the window had gone round when making failed.
TEST(Pipeline, WindowShrinksToTheItemsItCouldMake) {
  const struct {
    int can;         // items that can be made
    int taken_out;   // items taken out before the one that cannot be made
  } cases[] = {{5, 0}, {5, 3}, {5, 4}, {1, 0}, {15, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE("can make " + std::to_string(c.can) + ", taken out first " + std::to_string(c.taken_out));
    Limited l(16, c.can);
    int in = 0, out = 0;
    auto put = [&] {
      Item* it = l.w.next();
      if (!it) return false;
      it->value = in++;
      l.w.push();
      l.w.ready(*it);
      return true;
    };
    auto take = [&] {
      ASSERT_EQ(l.w.oldest().value, out++);
      l.w.pop();
    };
    // Fill the window up to the failure, taking some out on the way.
    while (in < c.can) {
      ASSERT_TRUE(put());
      if (out < c.taken_out) take();
    }
    EXPECT_FALSE(put()) << "an item made past the failure";
    EXPECT_EQ(l.w.capacity(), c.can);
    EXPECT_TRUE(l.w.full() || out > 0);
    for (int round = 0; round < 50; ++round) {
      while (!l.w.full()) ASSERT_TRUE(put());
      take();
    }
    while (!l.w.empty()) take();
    EXPECT_EQ(out, in);
    EXPECT_EQ(l.made, c.can) << "items made";
  }
  Limited none(16, 0);
  EXPECT_THROW(none.w.next(), std::bad_alloc);
}

// ------------------------------------------------------- a stopped run

// What spoils a structure block.
enum class Spoilt { NO, COINCIDENT, UNREADABLE };

// A block of n ligands spread over a sphere (no central atom), turned a
// little by k. COINCIDENT: every point at one place, so that its measure
// stops; UNREADABLE: a coordinate that cannot be read.
std::string block(const std::string& label, int n, int k, Spoilt spoilt = Spoilt::NO) {
  std::string s = label + "\n";
  char line[96];
  for (int i = 0; i < n; ++i) {
    const double z = (2.0 * i + 1) / n - 1, r = std::sqrt(1 - z * z), t = 2.39996323 * i + 0.1 * k;
    if (spoilt == Spoilt::COINCIDENT)
      std::snprintf(line, sizeof line, "O 1 2 3\n");
    else if (spoilt == Spoilt::UNREADABLE && i == 2)
      std::snprintf(line, sizeof line, "O 1.5 x.5 2\n");
    else
      std::snprintf(line, sizeof line, "O %.5f %.5f %.5f\n", 2 * r * std::cos(t), 2 * r * std::sin(t), 2 * z);
    s += line;
  }
  return s;
}

// Runs the program in a child process on `dat` with at most `threads`
// threads; returns its exit status and the slot measures its structure
// loop took.
std::pair<int, long> measured_run(const std::string& dat, int threads) {
  TempDir dir;
  write_file(dir.path("m.dat"), dat);
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  workers::shutdown();  // no pool threads in the child
  Launch l({"m"}, dir.dir.string());
  l.main = [&] {
    ::close(fds[0]);
    workers::limit(threads);
    const int status = run_program(l.args);
    const long n = measures_taken();
    return ::write(fds[1], &n, sizeof n) == sizeof n ? status : 124;
  };
  Started p(l);
  ::close(fds[1]);
  long n = -1;
  if (::read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  ::close(fds[0]);
  p.wait(600);
  return {p.exit_status(), n};
}

// A run that stops does not go on measuring the structures read ahead of
// the one that stopped: the window cancels them when the stop leaves it.
// With measures of a slot a task (twelve vertices, thirteen shapes, some
// milliseconds each), the window holds some 16 structures a thread, far
// more than the threads measure before the stopped structure's turn comes,
// even while the main thread waits long for a CPU on a loaded machine.
TEST(Pipeline, StoppedRunLeavesTheStructuresReadAheadUnmeasured) {
  const int threads = std::min(4, workers::cpus());
  if (threads < 2) GTEST_SKIP() << "one CPU: the structures are measured as they are read, none ahead";
  std::string dat = "12 0\n1 2 3 4 5 6 7 8 9 10 11 12 13\n";
  for (int k = 1; k <= 500; ++k) dat += block("S" + std::to_string(k), 12, k, k == 3 ? Spoilt::COINCIDENT : Spoilt::NO);
  const auto [status, measures] = measured_run(dat, threads);
  EXPECT_EQ(status, 1) << "the stop of structure 3";
  // Measured when the window is left undisturbed: every structure read
  // ahead, against every shape. With the stop, the measures begun before it
  // reaches the window end: some tens.
  const long read_ahead = 16L * threads * 13;
  EXPECT_GT(measures, 2 * 13);
  EXPECT_LT(measures, read_ahead / 2) << "slot measures taken";
}

// ------------------------------------------------------ pipes as sources

int table_rows(const std::string& tab) {
  const std::size_t header = tab.find("\nStructure [");
  if (header == std::string::npos) return 0;
  int n = 0;
  for (std::size_t p = tab.find('\n', header + 1); p != std::string::npos && p + 1 < tab.size();
       p = tab.find('\n', p + 1))
    ++n;
  return n;
}

// The input is a named pipe whose writer has written a few structures and
// stays open. A structure read whole is measured and written without
// waiting for more input, and a stop is raised at once, on one CPU and on
// many (where the structures go to worker threads).
TEST(Pipeline, PipeSourceWritesWhatItHasWhileTheWriterStaysOpen) {
  const struct {
    const char* what;
    int bad;  // structure that stops (0: none)
    Spoilt spoilt;
    int status;  // while the writer stays open (-1: the run goes on)
    const char* err;
    int rows;
  } cases[] = {
      {"three structures", 0, Spoilt::NO, -1, "", 3},
      {"a measure that stops", 2, Spoilt::COINCIDENT, 1, "* ERROR * Jacobi diagonalization did not converge\n", 1},
      {"a line that cannot be read", 2, Spoilt::UNREADABLE, 2,
       "korva: run-time error: unreadable real value 'x.5' (unit 50, file x.dat)\n", 1},
  };
  for (bool one_cpu : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (one_cpu ? ", one CPU" : ", every CPU"));
      TempDir dir;
      ASSERT_EQ(::mkfifo(dir.path("x.dat").c_str(), 0644), 0);
      Launch l({"x"}, dir.dir.string());
      l.err = dir.path("err");
      l.one_cpu = one_cpu;
      Started p(l);
      ASSERT_TRUE(p.started());
      const int w = ::open(dir.path("x.dat").c_str(), O_WRONLY);  // waits for the program to open it
      ASSERT_GE(w, 0);
      std::string dat = "6 0\n1 2 3 4 5\n";
      for (int k = 1; k <= 3; ++k) dat += block("P" + std::to_string(k), 6, k, k == c.bad ? c.spoilt : Spoilt::NO);
      ASSERT_EQ(::write(w, dat.data(), dat.size()), ssize_t(dat.size()));
      if (c.status >= 0) {
        EXPECT_TRUE(p.wait(60)) << "no end while the writer stays open";
        EXPECT_EQ(p.exit_status(), c.status);
        EXPECT_EQ(read_file(dir.path("err")), c.err);
        EXPECT_EQ(table_rows(read_file(dir.path("x.tab"))), c.rows);
      } else {
        EXPECT_TRUE(poll_until([&] { return table_rows(read_file(dir.path("x.tab"))) == c.rows; },
                               [&] { return p.running(); }, 60))
            << "rows written while the writer stays open: " << table_rows(read_file(dir.path("x.tab")));
        EXPECT_TRUE(p.running());
      }
      ::close(w);
      ASSERT_TRUE(p.wait(60));
      if (c.status < 0) {
        EXPECT_EQ(p.exit_status(), 0);
        EXPECT_EQ(table_rows(read_file(dir.path("x.tab"))), c.rows);
      }
    }
  }
}

}  // namespace
}  // namespace korva
