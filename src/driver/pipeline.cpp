// The structure loop as a pipeline. The main thread reads structures ahead
// into a bounded window and hands them to worker threads, several small
// ones at a time; a worker measures a structure and makes its records in
// memory, through the same report routines as a single-threaded run; the
// main thread hands the records of the finished structures to the report
// files in reading order and commits them. What each thread computes, and
// every record written, is the same bit for bit. A stop met while a
// structure is read or measured waits in it, and is raised when the
// structure's turn comes, where a single-threaded run would have stopped.
#include "driver/pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

#include "driver/driver.h"
#include "driver/sources.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "state/workers.h"

namespace korva {

namespace {

std::atomic<long> slot_measures{0};

// One structure between its reading and the writing of its records.
struct Flight : Measured, InFlight {
  std::unique_ptr<Fit[]> fits;  // behind Measured::fit
  // A stop met while reading the structure, while measuring slot idw, or
  // while making its records, waits here for the structure's turn.
  Stop read;
  Stop measured[MAXSLOT + 1];
  Stop made;
  StructureRecords out;
  bool ends_batch = false;    // the last of the structures handed over together
  std::atomic<int> tasks{0};  // measure tasks of a structure measured slot by slot, still to end

  void clear() {
    read.clear();
    for (Stop& s : measured) s.clear();
    made.clear();
    out.clear();
    devia = cogen = -1.0;
  }
  // The first slot whose measure stopped (nid + 1: none).
  int stopped_slot() const {
    const int nid = cominfo.nid;
    for (int idw = 1; idw <= nid; ++idw)
      if (measured[idw].held()) return idw;
    return nid + 1;
  }
  bool stopped() const { return read.held() || made.held() || stopped_slot() <= cominfo.nid; }
};

// Measures slots from..to of a flight; a stop ends the flight's measures
// and waits in it.
void measure(Flight& f, int from, int to) {
  const Cominfo& c = cominfo;
  for (int idw = from; idw <= to; ++idw) {
    const bool done = f.measured[idw].capture([&] {
      if (workers::cancelled()) throw Cancelled{};
      slot_measures.fetch_add(1, std::memory_order_relaxed);
      Fit* fit = c.iout ? &f.fit[idw] : nullptr;
      // The labels past the permuted points (the centre's) are those of the reference.
      if (fit) std::copy(c.ef + c.mef + 1, c.ef + c.m + 1, fit->ef + c.mef + 1);
      f.vs[idw] = match::measure_slot(idw, 0, f.s.qn, f.s.cmq, f.s.fnor, f.s.fixp, fit ? fit->pf : nullptr,
                                      fit ? fit->ef : nullptr);
    });
    if (!done) return;
  }
}

// Makes the records of a measured flight, as the single-threaded run writes
// them right after its measures: up to the slot whose measure stopped.
void make_records(Flight& f) {
  if (f.read.held() || workers::cancelled()) return;
  f.made.capture([&] { structure_records(f, f.stopped_slot(), f.out); });
}

// How the measures of a run are shared out. Work is counted in the
// singular-value sums of one bound-table fill.
struct Plan {
  bool inline_ = true;       // measured on the main thread as the structure is read
  bool per_slot = false;     // a task is one slot rather than whole structures
  bool alone_inline = true;  // a structure that is the run's only one is measured on the main thread
  int batch = 1;             // structures of a task
  int capacity = 1;          // structures in flight

  static Plan of_run() {
    const Cominfo& c = cominfo;
    Plan p;
    const std::int64_t per_slot = c.ifixp ? 1 : match::fill_sums(c.mef) + 1;
    const std::int64_t per_structure = per_slot * c.nid;
    // Tiny measures cost less than handing them to another thread, and a
    // small run of one structure less than starting one.
    if (workers::threads() <= 1 || per_structure < 1000) return p;
    p.inline_ = false;
    p.per_slot = per_slot >= 2000;
    p.alone_inline = per_structure < 100000;
    // Small structures go several to a task, so that a structure costs the
    // main thread far less than waking a worker.
    if (!p.per_slot)
      p.batch = int(std::clamp<std::int64_t>((BATCH_WORK + per_structure - 1) / per_structure, 1, MAX_BATCH));
    p.capacity = std::max(16, 4 * p.batch) * workers::threads();
    return p;
  }

  static constexpr std::int64_t BATCH_WORK = 8000;
  static constexpr int MAX_BATCH = 16;
};

// The structures of a run on their way from the source to the reports.
class Pipeline {
 public:
  explicit Pipeline(int ic)
      : ic_(ic), plan_(Plan::of_run()), window_(plan_.capacity, [] { return make_flight(); }) {}

  // Reads structures until the window is full, the structures end, a stop
  // is met or the path points are all read, handing them over a batch at a
  // time; the last batch goes once reading pauses.
  void read_ahead() {
    const Cominfo& c = cominfo;
    while (reading_ && !path_read_ && !window_.full()) {
      if (c.istop && c.nes == c.nstop) {
        reading_ = false;
        break;
      }
      Flight* f = window_.next();
      if (!f) continue;  // the window has shrunk
      f->clear();
      const Read r = read_into(*f);
      if (r == Read::END) {
        reading_ = false;
        break;
      }
      if (r == Read::ABANDONED) {
        reading_ = false;  // the oldest structure stopped: its turn comes now
        break;
      }
      window_.push();
      ++read_;
      batch_[batched_++] = f;
      if (f->read.held())
        reading_ = false;
      else if (c.ipath && c.nes == 0)
        path_read_ = true;
      if (batched_ == plan_.batch) hand_over();
    }
    hand_over();
  }

  bool empty() const { return window_.empty(); }

  // Hands the records of the oldest structures to the report files, once
  // they are made: those of the oldest batch, and those after it that are
  // made too; then commits them as one step.
  void write_finished() {
    // A batch is measured in order by one thread: once its last structure
    // is ready, all of it is.
    int n = 1;
    while (n < window_.size() && !window_.at(n - 1).ends_batch) ++n;
    window_.wait(window_.at(n - 1));
    for (int k = 0; k < n; ++k) {
      take(window_.oldest());
      window_.pop();
    }
    while (!window_.empty() && window_.oldest_ready()) {
      take(window_.oldest());
      window_.pop();
    }
    commit_all();
  }

  // Once the last path point is written, the real source is chosen, where
  // a single-threaded run chooses it. False when there is nothing more.
  bool next_source() {
    if (!path_read_) return false;
    path_read_ = false;
    select_source();
    return true;
  }

 private:
  enum class Read { GOT, END, ABANDONED };

  static std::unique_ptr<Flight> make_flight() {
    const Cominfo& c = cominfo;
    auto f = std::make_unique<Flight>();
    if (c.iout) {
      f->fits = std::make_unique_for_overwrite<Fit[]>(std::size_t(c.nid) + 1);
      f->fit = f->fits.get();
    }
    return f;
  }

  // Reads the next structure block into f. A stop met on the way is kept
  // in f. While the source is a pipe or a terminal, the structures in
  // flight are finished and written before a read waits for its bytes.
  Read read_into(Flight& f) {
    bool got = false;
    abandoned_ = false;
    reading_now_ = this;
    const bool ended = f.read.capture([&] { got = read_structure(ic_); });
    reading_now_ = nullptr;
    written_.raise_if_held();
    if (abandoned_) return Read::ABANDONED;
    if (!ended) return Read::GOT;
    if (!got) return Read::END;
    f.s = cominfo;  // the structure as read and normalised, whole
    return Read::GOT;
  }

  // Before a read that may wait: what is read goes to the workers, and the
  // structures in flight are finished and written. A structure that
  // stopped abandons the read, so that its stop is raised at once; so does
  // a write that fails here (or memory that runs out): it is no stop of the
  // structure being read, and ends the run at once, at this step.
  struct Abandoned {};
  static void before_wait() {
    if (!reading_now_) return;
    Pipeline& p = *reading_now_;
    const bool written = p.written_.capture([&p] { p.write_in_flight(); });
    if (!written || p.abandoned_) {
      p.abandoned_ = true;
      throw Abandoned{};
    }
  }
  void write_in_flight() {
    hand_over();
    while (!window_.empty()) {
      if (window_.oldest().stopped()) {
        abandoned_ = true;
        return;
      }
      take(window_.oldest());
      window_.pop();
    }
    commit_all();
  }

  // The records of a flight go to the report files; a stop kept in it is
  // raised where a single-threaded run would have stopped.
  void take(Flight& f) {
    f.read.raise_if_held();
    f.out.take();
    f.made.raise_if_held();
    const int k = f.stopped_slot();
    if (k <= cominfo.nid) f.measured[k].raise_if_held();
  }

  // Starts the measures of the batch read: on this thread, or as tasks for
  // the workers.
  void hand_over() {
    if (batched_ == 0) return;
    const int n = batched_;
    batched_ = 0;
    for (int k = 0; k < n; ++k) batch_[k]->ends_batch = plan_.per_slot || k == n - 1;
    if (plan_.inline_ || (!reading_ && read_ == 1 && plan_.alone_inline)) {
      for (int k = 0; k < n; ++k) finish(window_, *batch_[k]);
      return;
    }
    if (plan_.per_slot) {
      for (int k = 0; k < n; ++k) per_slot_tasks(*batch_[k]);
      return;
    }
    std::array<Flight*, Plan::MAX_BATCH> flights{};
    std::copy(batch_.begin(), batch_.begin() + n, flights.begin());
    for (int k = 0; k < n; ++k) window_.handed(*flights[k]);
    submit([&w = window_, flights, n] {
      for (int k = 0; k < n; ++k) finish(w, *flights[k]);
    });
  }

  // Measures a whole flight and makes its records, and it is ready.
  static void finish(Window<Flight>& w, Flight& f) {
    if (!f.read.held()) measure(f, 1, cominfo.nid);
    make_records(f);
    w.ready(f);
  }

  // A flight measured slot by slot: the task that ends last makes its records.
  void per_slot_tasks(Flight& f) {
    window_.handed(f);
    if (f.read.held()) {
      window_.ready(f);
      return;
    }
    const int nid = cominfo.nid;
    f.tasks.store(nid);
    for (int idw = 1; idw <= nid; ++idw)
      submit([&w = window_, &f, idw] {
        measure(f, idw, idw);
        if (f.tasks.fetch_sub(1) == 1) {
          make_records(f);
          w.ready(f);
        }
      });
  }

  // Hands a task to the workers; one that cannot be made for want of memory
  // is done here.
  template <class F>
  static void submit(const F& work) {
    std::function<void()> task;
    try {
      task = work;
    } catch (const std::bad_alloc&) {
      work();
      return;
    }
    workers::submit(std::move(task));
  }

  static inline Pipeline* reading_now_ = nullptr;  // the pipeline whose read is under way

  const int ic_;
  const Plan plan_;
  bool reading_ = true;
  bool path_read_ = false;  // the path points are read: the real source follows
  bool abandoned_ = false;  // the read under way was abandoned for a stopped structure
  Stop written_;            // what the writes before a read that may wait raised
  int read_ = 0;            // structures read
  std::array<Flight*, Plan::MAX_BATCH> batch_{};  // read, not yet handed over
  int batched_ = 0;
  Window<Flight> window_;  // the structures in flight

  friend void korva::main_loop(int);
};

}  // namespace

void main_loop(int metal) {
  Cominfo& c = cominfo;
  c.nes = c.ipath ? -21 : 0;
  slot_measures.store(0);
  select_source();
  // Besides the reference slots and the problem size, the measures on
  // worker threads read the reference point labels c.ep and c.ef and the
  // switch c.ifixp of the run state, and the records made there read the
  // run's options and limits. That is safe only because the window is
  // empty whenever the source changes: path_restore() rewrites the labels
  // then, and nothing else writes any of them during the loop.
  Pipeline p(metal);
  set_before_wait(&Pipeline::before_wait);
  struct Unset {
    ~Unset() { set_before_wait(nullptr); }
  } unset;
  for (;;) {
    p.read_ahead();
    if (!p.empty())
      p.write_finished();
    else if (!p.next_source())
      return;
  }
}

long measures_taken() { return slot_measures.load(); }

}  // namespace korva
