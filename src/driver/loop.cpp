// The structure loop: the structure sources, the %select search, and every
// structure read, measured and reported in reading order. Structures are
// measured on worker threads while the main thread reads the next ones
// ahead and writes the finished ones, in reading order, through the same
// report routines as a single-threaded run; what each thread computes, and
// every record written, is the same bit for bit.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/path.h"
#include "driver/reports.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "state/workers.h"

namespace korva {

namespace {

// Position of the central atom among the atom lines of a structure block.
int ic = 0;

// Reads the label line of the next structure block into `refc`; false at
// the end of the file.
bool read_label() {
  Cominfo& c = cominfo;
  if (c.ikvr != 3) return try_rd(c.ilect, {c.refc});
  if (!try_rdrec(c.ilect, {c.refc, c.refaux})) return false;
  const char col25 = c.refaux[9];
  for (int k = 8; k < 15; ++k) c.refc[k] = ' ';
  c.refc[9] = col25;
  return true;
}

// The m atom lines of a structure block, central atom moved to point m.
void read_atoms() {
  Cominfo& c = cominfo;
  const bool index = c.ifixp && c.nfixp == -1;
  for (int i = 1; i <= c.m; ++i) {
    nextline(c.ilect);
    Refs r;
    if (c.ilbl && c.ikvr != 3) r << c.eq[i];
    if (c.ilbl && c.ikvr == 3) rdchars_na(c.ilect, {field(c.eq[i], 4), field(c.eqaux, 4)});
    r << c.q0[i][1] << c.q0[i][2] << c.q0[i][3];
    if (index && i != ic) r << c.fixp[i];
    rd(c.ilect, r);
  }
  if (ic != 0 && ic != c.m) {
    double q[4];
    for (int k = 1; k <= 3; ++k) q[k] = c.q0[ic][k];
    Label e = c.eq[ic];
    int f = c.fixp[ic];
    for (int r = ic; r < c.m; ++r) {
      for (int k = 1; k <= 3; ++k) c.q0[r][k] = c.q0[r + 1][k];
      if (c.ilbl) c.eq[r] = c.eq[r + 1];
      if (index) c.fixp[r] = c.fixp[r + 1];
    }
    for (int k = 1; k <= 3; ++k) c.q0[c.m][k] = q[k];
    if (c.ilbl) c.eq[c.m] = e;
    if (index) c.fixp[c.m] = f;
  }
  if (c.ifixp) {
    for (int v = 1; v <= c.mef; ++v) {
      int n = 0;
      for (int j = 1; j <= c.mef; ++j) n += c.fixp[j] == v;
      if (n != 1) stop("* ERROR * Wrong fixed permutation indexes assignation");
    }
  }
  if (c.ikvr == 3 && c.mt == 1)
    for (int k = 0; k < 4; ++k) c.refc[11 + k] = c.eq[c.m][k];
}

void select_search() {
  Cominfo& c = cominfo;
  for (;;) {
    nextline(c.ilect);
    bool got = c.ikvr == 3 ? try_rdrec(c.ilect, {field(c.refc, 8)}) : try_rd(c.ilect, {c.refc});
    if (!got) stop("* ERROR * Selected structure not found");
    if (c.refc == c.aslct) {
      backspace(c.ilect);
      return;
    }
    for (int k = 1; k <= c.m; ++k) {
      nextline(c.ilect);
      rd(c.ilect, Refs{});
    }
  }
}

// Step 2 of the structure loop: at the start of a path run the temporary
// structure file; otherwise the real source, and the %select search.
void select_source() {
  Cominfo& c = cominfo;
  if (c.ipath && c.nes != 0) {
    if (!open_old(U_STRUCT, temporary_file()))
      fail_file("cannot open the temporary structure file", U_STRUCT, temporary_file());
    c.ilect = U_STRUCT;
    return;
  }
  if (c.ipath) path_restore();
  if (c.ikvr != 0) {
    if (c.ikvr == 1) csd();
    const std::string name = c.inpkvr.str() + (c.ikvr == 3 ? ".cor" : ".kvr");
    if (c.ikvr == 2 || c.ikvr == 3)
      wr(U_STDOUT, R"("Reading coordinates data from file ", A)", {name});
    if (!open_old(U_STRUCT, name)) stop("* ERROR * Korva structure data file not found");
    c.ilect = U_STRUCT;
  }
  if (c.islct) select_search();
}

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

// ---------------------------------------------------------------- in flight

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
  // A stop met while reading, or while measuring a slot, waits here for
  // its turn in the run's output.
  bool read_failed = false;
  Exit read_stop;
  bool failed[MAXSLOT + 1];
  bool no_memory[MAXSLOT + 1];  // the stop is memory running out
  Exit stops[MAXSLOT + 1];
  int left = 0;  // measure tasks still running (guarded by the window)
};

// The structures in flight: a ring of a bounded number, so that memory
// stays flat however many structures a run has.
class Window {
 public:
  // Flights are made when the window first grows to them.
  explicit Window(int capacity) : ring_(std::size_t(capacity)) {}
  bool full() const { return count_ == int(ring_.size()); }
  bool empty() const { return count_ == 0; }

  // The next free flight, cleared; it joins the window with push().
  Flight& next() {
    std::unique_ptr<Flight>& slot = ring_[(head_ + count_) % ring_.size()];
    if (!slot) {
      slot = std::make_unique<Flight>();
      if (cominfo.iout) slot->fit = std::make_unique_for_overwrite<Fit[]>(MAXSLOT + 1);
    }
    Flight& f = *slot;
    f.read_failed = false;
    f.read_stop = Exit{};
    for (int s = 0; s <= MAXSLOT; ++s) {
      f.failed[s] = f.no_memory[s] = false;
      f.stops[s] = Exit{};
    }
    f.left = 0;
    return f;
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

  void started(Flight& f, int tasks) {
    std::lock_guard<std::mutex> lock(mu_);
    f.left += tasks;
  }
  void finished(Flight& f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (--f.left == 0) done_.notify_all();
  }

 private:
  std::vector<std::unique_ptr<Flight>> ring_;
  std::size_t head_ = 0;
  int count_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
};

// Measures slots from..to of a flight; a stop ends the flight's measures
// and waits in it.
void measure(Flight& f, int from, int to) {
  const Cominfo& c = cominfo;
  for (int idw = from; idw <= to; ++idw) {
    try {
      f.vs[idw] = match::measure_slot(idw, 0, f.qn, f.cmq, f.fnor, f.block.fixp, c.iout ? f.fit[idw].pf : nullptr,
                                      c.iout ? f.fit[idw].ef : nullptr);
    } catch (Exit& e) {
      f.failed[idw] = true;
      f.stops[idw] = std::move(e);
      return;
    } catch (const std::bad_alloc&) {
      // Kept without a message: there is no memory to build one.
      f.failed[idw] = true;
      f.no_memory[idw] = true;
      return;
    }
  }
}

// How the measures of a run are shared out. Work is counted in the
// singular-value sums of one bound-table fill.
struct Plan {
  bool inline_ = true;     // measured on the main thread as the structure is read
  bool per_slot = false;   // a task is one slot rather than one structure
  bool alone_inline = true;  // a structure that is the run's only one is measured on the main thread
  int capacity = 1;        // structures in flight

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

void dispatch(const Plan& plan, Window& w, Flight& f, bool on_main = false) {
  const int nid = cominfo.nid;
  if (f.read_failed) return;
  if (plan.inline_ || on_main) {
    MessagesDeferred deferred;
    measure(f, 1, nid);
    return;
  }
  const int tasks = plan.per_slot ? nid : 1;
  w.started(f, tasks);
  for (int t = 0; t < tasks; ++t) {
    const int from = plan.per_slot ? t + 1 : 1, to = plan.per_slot ? t + 1 : nid;
    workers::submit([&w, &f, from, to] {
      try {
        measure(f, from, to);
      } catch (const workers::Cancelled&) {
        // the run is stopping; nobody waits for this measure
      }
      w.finished(f);
    });
  }
}

// Reads the next structure block into the run state and copies it into f;
// false at the end of the structures. A stop met on the way is kept in f.
bool read_structure(Flight& f) {
  Cominfo& c = cominfo;
  {
    MessagesDeferred deferred;
    try {
      nextline(c.ilect);
      if (!read_label()) return false;
      ++c.nes;
      read_atoms();
      normalise_geometry(1);
    } catch (Exit& e) {
      f.read_failed = true;
      f.read_stop = std::move(e);
      return true;
    }
  }
  f.block.save();
  std::memcpy(f.qn, c.qn, sizeof f.qn);
  std::memcpy(f.cmq, c.cmq, sizeof f.cmq);
  f.fnor = c.fnor;
  return true;
}

// Writes the records of one structure, as the single-threaded run writes
// them right after its measures; a stop kept in the flight is raised where
// that run would have stopped.
void write_structure(Flight& f) {
  Cominfo& c = cominfo;
  if (f.read_failed) raise_stop(std::move(f.read_stop));
  f.block.restore();
  std::memcpy(c.qn, f.qn, sizeof c.qn);
  std::memcpy(c.cmq, f.cmq, sizeof c.cmq);
  c.fnor = f.fnor;
  print_geometry(1);
  for (c.idw = 1; c.idw <= c.nid; ++c.idw) {
    if (f.no_memory[c.idw]) throw std::bad_alloc();
    if (f.failed[c.idw]) raise_stop(std::move(f.stops[c.idw]));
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

}  // namespace

void main_loop(int metal) {
  Cominfo& c = cominfo;
  ic = metal;
  c.nes = c.ipath ? -21 : 0;
  select_source();
  const Plan plan = Plan::of_run();
  Window w(plan.capacity);
  // Leaving by a stop: the measures still running touch the window.
  struct Cancel {
    ~Cancel() {
      if (std::uncaught_exceptions() > 0) workers::cancel();
    }
  } cancel_on_stop;
  Block rs;  // the reader's last block
  rs.save();
  bool reading = true;
  bool switch_source = false;  // the path points are read: the real source follows
  // The first structure waits for the second to be read: if there is none,
  // the run's only structure may be measured on the main thread.
  Flight* first = nullptr;
  int read = 0;
  for (;;) {
    while (reading && !switch_source && !w.full()) {
      if (c.istop && rs.nes == c.nstop) {
        reading = false;
        break;
      }
      rs.restore();
      Flight& f = w.next();
      const bool got = read_structure(f);
      rs.save();
      if (!got) {
        reading = false;
        break;
      }
      w.push();
      if (++read == 1 && !plan.inline_) {
        first = &f;
      } else {
        if (first) dispatch(plan, w, *first);
        first = nullptr;
        dispatch(plan, w, f);
      }
      if (f.read_failed) reading = false;
      else if (c.ipath && rs.nes == 0) switch_source = true;
    }
    if (first && (!reading || switch_source)) {
      dispatch(plan, w, *first, read == 1 && plan.alone_inline);
      first = nullptr;
    }
    if (w.empty()) {
      if (!switch_source) break;
      // Every path point is written: the source changes where it did in a
      // single-threaded run, after the last of them.
      switch_source = false;
      rs.restore();
      select_source();
      rs.save();
      continue;
    }
    write_structure(w.oldest());
    w.pop();
  }
}

}  // namespace korva
