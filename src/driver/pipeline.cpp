// The structure loop as a pipeline. The main thread reads structures ahead
// into a bounded window, worker threads measure them, and the main thread
// writes the finished ones in reading order through the same report
// routines as a single-threaded run; what each thread computes, and every
// record written, is the same bit for bit. A stop met while a structure is
// read or measured waits in it, and is raised when the structure's turn
// comes, where a single-threaded run would have stopped.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "driver/driver.h"
#include "driver/path.h"
#include "driver/reports.h"
#include "driver/sources.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "state/workers.h"

namespace korva {

namespace {

// The closest reference copy of one slot and the labels matched to it.
struct Fit {
  double pf[MAXP + 1][4];
  Label ef[MAXP + 1];
};

// The values of a structure block as read, with its number. The reader
// keeps its own copy of the last block it read, since a free-format read
// that ends early (a "/") leaves the values of the block read before, as a
// single-threaded run does.
struct Block {
  int nes = 0;
  Text<15> refc;
  double q0[MAXP + 1][4];
  Label eq[MAXP + 1];
  int fixp[MAXP + 1];

  void save() {
    const Cominfo& c = cominfo;
    nes = c.nes;
    refc = c.refc;
    std::memcpy(q0, c.q0, sizeof q0);
    std::copy(c.eq, c.eq + MAXP + 1, eq);
    std::memcpy(fixp, c.fixp, sizeof fixp);
  }
  void restore() const {
    Cominfo& c = cominfo;
    c.nes = nes;
    c.refc = refc;
    std::memcpy(c.q0, q0, sizeof q0);
    std::copy(eq, eq + MAXP + 1, c.eq);
    std::memcpy(c.fixp, fixp, sizeof fixp);
  }
};

// One structure between its reading and the writing of its records.
struct Flight {
  Block block;  // as read
  double qn[MAXP + 1][4];
  double cmq[4];
  double fnor = 0;

  double vs[MAXSLOT + 1];
  std::unique_ptr<Fit[]> fit;  // slots 1..nid, with the results file
  // A stop met while reading the structure, or while measuring slot idw,
  // waits here for the structure's turn in the run's output.
  Stop read;
  Stop measured[MAXSLOT + 1];
  int left = 0;  // measure tasks still running (guarded by the window)
};

// The structures in flight: a ring of a bounded number, so that memory
// stays flat however many structures a run has.
class Window {
 public:
  // Flights are made when the window first grows to them.
  explicit Window(int capacity) : ring_(std::size_t(capacity)) {}

  // Leaving by a stop, measures may still be running on the flights: they
  // are cancelled, and waited for before the flights go.
  ~Window() {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ == 0) return;
    workers::cancel();
    done_.wait(lock, [this] { return busy_ == 0; });
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool full() const { return count_ == int(ring_.size()); }
  bool empty() const { return count_ == 0; }

  // The next free flight, cleared; it joins the window with push(). When
  // there is no memory to make it, the window shrinks to the flights it has
  // made and null is returned (the run runs out of memory when there are
  // none).
  Flight* next() {
    const std::size_t k = (head_ + count_) % ring_.size();
    if (!ring_[k]) {
      // Flights are made in ring order, so those made are ring_[0..k).
      try {
        auto f = std::make_unique<Flight>();
        if (cominfo.iout) f->fit = std::make_unique_for_overwrite<Fit[]>(MAXSLOT + 1);
        ring_[k] = std::move(f);
      } catch (const std::bad_alloc&) {
        if (k == 0) throw;
        ring_.resize(k);
        head_ %= k;
        return nullptr;
      }
    }
    Flight& f = *ring_[k];
    f.read.clear();
    for (Stop& s : f.measured) s.clear();
    f.left = 0;
    return &f;
  }
  void push() { ++count_; }

  // The oldest flight, once all its measures are done.
  Flight& oldest() {
    Flight& f = *ring_[head_];
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return f.left == 0; });
    return f;
  }
  void pop() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }

  // A measure task of f is handed to the workers, and has ended.
  void started(Flight& f) {
    std::lock_guard<std::mutex> lock(mu_);
    ++f.left;
    ++busy_;
  }
  void finished(Flight& f) {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    if (--f.left == 0) done_.notify_all();
  }

 private:
  std::vector<std::unique_ptr<Flight>> ring_;
  std::size_t head_ = 0;
  int count_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
  int busy_ = 0;  // measure tasks of every flight still running
};

// Measures slots from..to of a flight; a stop ends the flight's measures
// and waits in it.
void measure(Flight& f, int from, int to) {
  const Cominfo& c = cominfo;
  for (int idw = from; idw <= to; ++idw) {
    const bool done = f.measured[idw].capture([&] {
      if (workers::cancelled()) throw Cancelled{};
      f.vs[idw] = match::measure_slot(idw, 0, f.qn, f.cmq, f.fnor, f.block.fixp, c.iout ? f.fit[idw].pf : nullptr,
                                      c.iout ? f.fit[idw].ef : nullptr);
    });
    if (!done) return;
  }
}

// How the measures of a run are shared out. Work is counted in the
// singular-value sums of one bound-table fill.
struct Plan {
  bool inline_ = true;       // measured on the main thread as the structure is read
  bool per_slot = false;     // a task is one slot rather than one structure
  bool alone_inline = true;  // a structure that is the run's only one is measured on the main thread
  int capacity = 1;          // structures in flight

  static Plan of_run() {
    const Cominfo& c = cominfo;
    Plan p;
    const std::int64_t per_slot = c.ifixp ? 1 : match::fill_sums(c.mef) + 1;
    // Tiny measures cost less than handing them to another thread, and a
    // small run of one structure less than starting one.
    if (workers::threads() <= 1 || per_slot * c.nid < 1000) return p;
    p.inline_ = false;
    p.per_slot = per_slot >= 2000;
    p.alone_inline = per_slot * c.nid < 100000;
    p.capacity = 16 * workers::threads();
    return p;
  }
};

// The records of the current structure, complete once written.
void structure_records() {
  Cominfo& c = cominfo;
  if (c.ipath && c.iout && c.nes >= 1) path_lines();
  if (c.iout && c.nes >= 0) separator_line(U_RESULTS);
  if (c.nes <= 0) path_curve_row();
  if (c.itab && c.nes >= 1) {
    table_row(U_TABLE, false);
    if (c.ipath) path_table_row();
  }
  if (c.iflt && c.nes >= 1 && passes_filter()) table_row(U_FILTER, true);
  commit_all();  // the structure's records are complete
}

// Writes the records of one structure, as the single-threaded run writes
// them right after its measures; a stop kept in the flight is raised where
// that run would have stopped.
void write_structure(Flight& f) {
  Cominfo& c = cominfo;
  f.read.raise_if_held();
  f.block.restore();
  std::memcpy(c.qn, f.qn, sizeof c.qn);
  std::memcpy(c.cmq, f.cmq, sizeof c.cmq);
  c.fnor = f.fnor;
  print_geometry(1);
  for (c.idw = 1; c.idw <= c.nid; ++c.idw) {
    f.measured[c.idw].raise_if_held();
    c.vs[c.idw] = f.vs[c.idw];
    if (!c.iout) continue;
    const Fit& fit = f.fit[c.idw];
    std::memcpy(c.pf, fit.pf, sizeof c.pf);
    std::copy(fit.ef + 1, fit.ef + c.mef + 1, c.ef + 1);
    if (c.nes <= 0) {
      if (c.idw == 1) backspace(U_RESULTS);
      path_point_line(c.idw);
    } else {
      slot_block(c.idw);
    }
  }
  if (c.ipath && (c.itab || c.iout || c.iflt)) path_values();
  structure_records();
}

// The structures of a run on their way from the source to the reports.
class Pipeline {
 public:
  explicit Pipeline(int ic) : ic_(ic), plan_(Plan::of_run()), window_(plan_.capacity) { reader_.save(); }

  // Reads structures until the window is full, the structures end, a stop
  // is met or the path points are all read. A structure read is handed to
  // its measures once the next one is read or reading pauses, so that the
  // run's only structure can be measured on the main thread.
  void read_ahead() {
    const Cominfo& c = cominfo;
    while (reading_ && !path_read_ && !window_.full()) {
      if (c.istop && reader_.nes == c.nstop) {
        reading_ = false;
        break;
      }
      Flight* f = window_.next();
      if (!f) continue;  // the window has shrunk
      reader_.restore();
      const bool got = read_into(*f);
      reader_.save();
      if (!got) {
        reading_ = false;
        break;
      }
      dispatch_pending();
      window_.push();
      pending_ = f;
      ++read_;
      if (f->read.held())
        reading_ = false;
      else if (c.ipath && reader_.nes == 0)
        path_read_ = true;
    }
    dispatch_pending();
  }

  bool empty() const { return window_.empty(); }

  // Writes the records of the oldest structure once it is measured.
  void write_oldest() {
    write_structure(window_.oldest());
    window_.pop();
  }

  // Once the last path point is written, the real source is chosen, where
  // a single-threaded run chooses it. False when there is nothing more.
  bool next_source() {
    if (!path_read_) return false;
    path_read_ = false;
    reader_.restore();
    select_source();
    reader_.save();
    return true;
  }

 private:
  // Reads the next structure block into f; false at the end of the
  // structures. A stop met on the way is kept in f.
  bool read_into(Flight& f) {
    const Cominfo& c = cominfo;
    bool got = false;
    if (!f.read.capture([&] { got = read_structure(ic_); })) return true;
    if (!got) return false;
    f.block.save();
    std::memcpy(f.qn, c.qn, sizeof f.qn);
    std::memcpy(f.cmq, c.cmq, sizeof f.cmq);
    f.fnor = c.fnor;
    return true;
  }

  void dispatch_pending() {
    if (!pending_) return;
    Flight& f = *pending_;
    pending_ = nullptr;
    dispatch(f, !reading_ && read_ == 1 && plan_.alone_inline);
  }

  // Starts the measures of a flight: on this thread, or as tasks for the
  // workers.
  void dispatch(Flight& f, bool on_main) {
    const int nid = cominfo.nid;
    if (f.read.held()) return;
    if (plan_.inline_ || on_main) {
      measure(f, 1, nid);
      return;
    }
    const int tasks = plan_.per_slot ? nid : 1;
    for (int t = 0; t < tasks; ++t) {
      const int from = plan_.per_slot ? t + 1 : 1, to = plan_.per_slot ? t + 1 : nid;
      std::function<void()> task;
      try {
        task = [&w = window_, &f, from, to] {
          measure(f, from, to);
          w.finished(f);
        };
      } catch (const std::bad_alloc&) {
        measure(f, from, to);  // no memory to hand it over: measured here
        continue;
      }
      window_.started(f);
      workers::submit(std::move(task));
    }
  }

  const int ic_;
  const Plan plan_;
  Block reader_;  // the reader's last block
  bool reading_ = true;
  bool path_read_ = false;     // the path points are read: the real source follows
  Flight* pending_ = nullptr;  // read, its measures not yet started
  int read_ = 0;               // structures read
  Window window_;              // the structures in flight
};

}  // namespace

void main_loop(int metal) {
  Cominfo& c = cominfo;
  c.nes = c.ipath ? -21 : 0;
  select_source();
  // Besides the reference slots and the problem size, the measures on
  // worker threads read the reference point labels c.ep and the switch
  // c.ifixp of the run state. That is safe only because the window is empty
  // whenever the source changes: path_restore() rewrites the labels then,
  // and nothing else writes either during the loop.
  Pipeline p(metal);
  for (;;) {
    p.read_ahead();
    if (!p.empty())
      p.write_oldest();
    else if (!p.next_source())
      return;
  }
}

}  // namespace korva
