// The walk over the matchings of structure points to reference vertices: a
// depth-first branch-and-bound with the four-point bounds of the bound
// table and the reference's symmetry permutations to skip matchings that
// score alike.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "measure/measure.h"
#include "measure/search.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva::match {

namespace {

// The first length of a batch of leaves, and the length after an
// improvement: where improvements come often (few vertices), most of a long
// batch would be thrown away.
constexpr int FIRST_BATCH = 2;

// From this many vertices on (a multiple of 4), level p4 opens only a
// vertex after which the least bound of its last four can pass. Below it
// the test costs more than the nodes it spares.
constexpr int DEAD_ENDS = 12;

std::atomic<int> traversal_choice{BATCHED};

inline std::uint64_t bit(int v) { return std::uint64_t(1) << v; }

// The two places of four other than a and b, the lesser first.
constexpr int OTHER[4][4][2] = {
    {{-1, -1}, {2, 3}, {1, 3}, {1, 2}},
    {{2, 3}, {-1, -1}, {0, 3}, {0, 2}},
    {{1, 3}, {0, 3}, {-1, -1}, {0, 1}},
    {{1, 2}, {0, 2}, {0, 1}, {-1, -1}},
};

// The orders of four places as BoundTable::order numbers them: those
// putting place a first are 6a..6a+5, and of those, the two putting place
// b second are 2 pair(a, b) and 2 pair(a, b) + 1, the lesser of the two
// places left third in the first.
constexpr int pair(int a, int b) { return 3 * a + b - (b > a); }

// The places of order x, first to fourth.
struct Places {
  int p[24][4];
};
constexpr Places places_of_orders() {
  Places t{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      if (b != a)
        for (int x = 0; x < 2; ++x) {
          int* p = t.p[2 * pair(a, b) + x];
          p[0] = a, p[1] = b, p[2] = OTHER[a][b][x], p[3] = OTHER[a][b][1 - x];
        }
  return t;
}
constexpr Places PLACES = places_of_orders();
constexpr bool numbered_as_the_table() {
  for (int x = 0; x < 24; ++x)
    if (detail::ORDER.v[PLACES.p[x][0]][PLACES.p[x][1]][PLACES.p[x][2]] != x) return false;
  return true;
}
static_assert(numbered_as_the_table());

// A cross matrix held in vector registers: entries 0..7 (row-major) in
// pairs, and entry 8 with a zero; each operation on a pair is the same
// operation on each of its two entries.
struct Held {
  using Pair = double __attribute__((vector_size(16)));
  Pair p[5];

  static Pair pair_at(const double* x) {
    Pair y;
    std::memcpy(&y, x, sizeof y);
    return y;
  }
  void load(const double (&H)[3][3]) {
    for (int i = 0; i < 4; ++i) p[i] = pair_at(&H[0][0] + 2 * i);
    p[4] = Pair{H[2][2], 0};
  }
  void store(double (&H)[3][3]) const {
    std::memcpy(&H[0][0], p, 4 * sizeof(Pair));
    H[2][2] = p[4][0];
  }
  // swap_term of the blocks from and to: (H - from) + to, entry by entry.
  void swap(const double (&from)[3][3], const double (&to)[3][3]) {
    for (int i = 0; i < 4; ++i) p[i] = (p[i] - pair_at(&from[0][0] + 2 * i)) + pair_at(&to[0][0] + 2 * i);
    p[4][0] = (p[4][0] - from[2][2]) + to[2][2];
  }
  // The same of two padded blocks (Workspace::HL), read in aligned pairs;
  // the zeros leave the zero as it is.
  void swap(const double* from, const double* to) {
    from = static_cast<const double*>(__builtin_assume_aligned(from, 16));
    to = static_cast<const double*>(__builtin_assume_aligned(to, 16));
    for (int i = 0; i < 5; ++i) p[i] = (p[i] - pair_at(from + 2 * i)) + pair_at(to + 2 * i);
  }
  // Into place k of batch b.
  void put(lanes::Batch& b, int k) const {
    for (int e = 0; e < 9; ++e) b.h[e][k] = p[e / 2][e % 2];
  }
};

// One search over the matchings, depth first: level k is structure point k,
// candidates in increasing reference vertex number, so that complete
// matchings come in lexicographic order. With Batched the complete
// matchings are queued and the singular-value sums of those that can be
// taken found together by the lane kernel, and the orders of the last four
// vertices are bounded at once (and, where no symmetry acts there, their
// matchings taken straight from the orders that pass); without, every
// complete matching is summed and taken as it is reached. Both take the
// same complete matchings in the same order, with the same cross
// matrices, by the same rule.
template <bool Batched>
class Walk {
 public:
  Walk(Workspace& ws, BoundTable& table, int mode, int idw)
      : ws(ws),
        table(table),
        state(cominfo),
        n(state.mef),
        mode(mode),
        idw(idw),
        md(state.m),
        symmetry_level(double(state.m * state.m) - 1e-8),
        npe(mode == FIND_BEST ? state.npe[idw] : 0),
        sym(npe >= 2),
        pmt(state.pmt[idw]),
        kern(kernel()),
        p4(n >= 4 ? n - 4 : n),
        sets(table.by_sets()),
        dead_ends(sets && n >= DEAD_ENDS),
        all(((std::uint64_t(1) << n) - 1) << 1),
        free(all),
        thr(mode == FIND_BEST ? md : md - symmetry_level / md) {
    for (int j = 1; j <= n; ++j) IPO[j] = j;
    D2MN[0] = ws.D2MN[0];
    if (Batched && n >= 4)
      for (int l = 0; l < 4; ++l)
        for (int v = 1; v <= n; ++v) {
          std::memcpy(ws.HL[l][v], ws.HI[p4 + 1 + l][v], 9 * sizeof(double));
          ws.HL[l][v][9] = 0;
        }
    ws.NACT[0] = 0;
    for (int e = 2; e <= npe; ++e) ws.ACT[0][ws.NACT[0]++] = e;
    if (dead_ends)
      for (Seen& s : seen) s.set = 0;
    if (mode == FIND_SYMMETRIES) state.npe[idw] = 0;
  }

  double run();

 private:
  Workspace& ws;
  BoundTable& table;
  Cominfo& state;  // the run state: the problem size, the slot's symmetry permutations
  const int n;
  const int mode, idw;
  const double md;  // m as a double
  const double symmetry_level;  // a matching scoring above it is a symmetry permutation
  const int npe;
  const bool sym;
  const int (*const pmt)[MAXP + 1];
  const lanes::Kernel kern;
  // Four vertices are left to place once level p4 is placed (p4 = n when
  // there are fewer than four vertices).
  const int p4;
  const bool sets;       // the last group is read by four-vertex sets
  const bool dead_ends;  // level p4 opens only vertices whose last four can pass
  const std::uint64_t all;
  // The matching being built, the matching whose cross matrix ws.H holds,
  // and the lower bound of the residual at each level (level 0 the
  // table's): held here, where the compiler sees that no other member is
  // written through them.
  int IP[MAXP + 1] = {};
  int IPO[MAXP + 1] = {};
  double D2MN[MAXP + 1] = {};

  std::uint64_t free;  // bit v: reference vertex v is not used by a shallower level
  double best = 0;     // the best score
  bool first = true;   // no complete matching taken yet
  // A bound above thr prunes its branch. The walk is exact because of what
  // holds of thr and of every test against it:
  // - thr changes only where a complete matching becomes the best (take),
  //   and then only falls, so a branch that fails against thr fails
  //   against every later thr;
  // - every gate (the candidates of a level that can pass, by the least
  //   bounds of the group inside it or by the entries where it completes
  //   one, the orders of the last four, the four left after level p4, and
  //   at level p4 - 1 the vertices whose gate at level p4 is not empty,
  //   that gate set there at the same thr) only filters: it drops a
  //   candidate only when no complete matching below it can pass, a bound
  //   never being above what it bounds;
  // - every candidate the walk visits is tested by the one bound expression
  //   (with_entry, passes) at the thr of that moment, as the node-by-node
  //   walk tests it (below level p4 + 1, by the gates of the last four, set
  //   at that very thr), and where no symmetry acts below level p4 the
  //   complete matchings there are the orders of the last four that pass,
  //   in their order (last_four_leaves);
  // - the complete matchings are taken in the node-by-node order, each with
  //   the cross matrix the node-by-node walk gives it: the same swaps in the
  //   same order (in last_four_leaves on pairs of entries in vector
  //   registers, each operation on a pair that operation on each entry).
  //   Only those that take() would leave go without their sums
  //   (take_batch), and a batch that holds a new best is taken up to it and
  //   the walk goes back there (go_back, the only way back to a queued
  //   matching).
  // So both walks take the same matchings with the same scores and pick the
  // same best, whatever the gates and the batches.
  double thr;
  int leaves = 0;  // complete matchings since the last refresh of H
  int k = 1;
  // Queued matchings, and how many make a batch: FIND_BEST takes its first
  // matching at once (it becomes the best, whatever follows it).
  int nb = 0, cap = mode == FIND_BEST ? 1 : FIRST_BATCH;
  int npre = 0;  // prefixes of the queued matchings (ws.QPRE)
  // Batched: the shallowest level whose vertex may differ from IPO since
  // the last complete matching (the levels above it hold those of IPO).
  int changed = 1;
  // Batched: the candidates of each level that can pass, set when the
  // search comes down to the level; every candidate is still tested as the
  // node-by-node search tests it, against the threshold of that moment.
  std::uint64_t gate[MAXP + 2];
  // The four vertices left after level p4, increasing, their places
  // 0..3 by vertex, and the orders of them whose bound passes (bit x for
  // order x, as BoundTable::order numbers them).
  int last[4] = {};
  int place[MAXP + 1] = {};
  std::uint32_t pass4 = 0;
  // Batched: the row that the gate of each level completing a group read,
  // and the sets of the last four (by_sets) whose orders bound_last_four
  // read, which the bounds of the candidates there read again.
  BoundTable::Entries* row_at[MAXP + 1] = {};
  // With dead ends, the vertices of level p4 - 1 whose gate at level p4 the
  // gate of level p4 - 1 has set (gates_ahead), with that gate and the row
  // it reads.
  std::uint64_t ahead = 0;
  std::uint64_t ahead_gate[MAXP + 1];
  BoundTable::Entries* ahead_row[MAXP + 1];
  BoundTable::Orders* last_orders = nullptr;
  // With dead ends, the sets of the last four that the gate of level p4
  // has read, with the least bound of their orders, by a hash of the set
  // (a slot holds the last set read there, 0 where none): the gate reads
  // the same few hundred sets millions of times, and a hit spares the
  // table's look-up and a read of the set's orders.
  struct Seen {
    std::uint64_t set;
    double least;
    BoundTable::Orders* orders;
  };
  static constexpr int SEEN_BITS = 8;
  Seen seen[1 << SEEN_BITS];

  const Seen& seen_set(std::uint64_t set) {
    Seen& s = seen[(set * 0x9E3779B97F4A7C15u) >> (64 - SEEN_BITS)];
    if (s.set != set) {
      BoundTable::Orders& o = table.orders(set);
      s = {set, o.least, &o};
    }
    return s;
  }

  // The bound of a level that completes group g: d, the bound of the level
  // above, plus the group's reduced entry e. Every bound is formed here (or
  // by lanes::passing, the same operations in the same order, together with
  // passes), so that each test of a bound has the same value wherever it is
  // made.
  double with_entry(double d, double e, int g) const { return d + (e - ws.MU[g]); }

  // Whether a bound lets its branch on: a NaN bound never prunes.
  bool passes(double d) const { return !(thr < d); }

  // The entries of group g = k / 4 for the vertices IP(k-3..k-1), by the
  // vertex at level k.
  BoundTable::Entries& group_row(int k) { return table.row(k >> 2, IP[k - 3], IP[k - 2], IP[k - 1]); }

  // The places of the vertices of `set` (a, b, c first) as the number of
  // their order.
  static int order_in(std::uint64_t set, int a, int b, int c) {
    int place[4], y = 0, at[MAXP + 1];
    for (std::uint64_t f = set; f; f &= f - 1) place[y] = std::countr_zero(f), at[place[y]] = y, ++y;
    return BoundTable::order(at[a], at[b], at[c]);
  }

  // The table entry of the group that level k completes, v at level k.
  double entry(int k, int v) {
    if (!(sets && k == n)) return table.exact(group_row(k), v);
    const std::uint64_t set = bit(IP[k - 3]) | bit(IP[k - 2]) | bit(IP[k - 1]) | bit(v);
    return table.exact(table.orders(set), order_in(set, IP[k - 3], IP[k - 2], IP[k - 1]));
  }


  // The bound at level k with vertex v there: the one of level k - 1, plus
  // the reduced entry of the group that level k completes. Batched, the
  // entry is that which the gate of the level made, read where the gate
  // found it.
  double bound(int k, int v) {
    if ((k & 3) != 0) return D2MN[k - 1];
    double e;
    if constexpr (Batched) {
      if (sets && k == n)
        e = last_orders->ex[BoundTable::order(place[IP[k - 3]], place[IP[k - 2]], place[IP[k - 1]])];
      else if (k <= p4)
        e = row_at[k]->ex[v - 1];
      else
        e = entry(k, v);
    } else {
      e = entry(k, v);
    }
    return with_entry(D2MN[k - 1], e, k >> 2);
  }

  // Whether v at level k has an equivalent branch searched earlier: a
  // symmetry fixing the vertices chosen so far maps v to a smaller vertex.
  bool equivalent_earlier(int k, int v) const {
    const int* act = ws.ACT[k - 1];
    const int na = ws.NACT[k - 1];
    for (int x = 0; x < na; ++x)
      if (pmt[act[x]][v] < v) return true;
    return false;
  }

  // The symmetries that fix the vertices of levels 1..k, v at level k.
  void fix(int k, int v) {
    const int* act = ws.ACT[k - 1];
    const int na = ws.NACT[k - 1];
    int nk = 0;
    for (int x = 0; x < na; ++x)
      if (pmt[act[x]][v] == v) ws.ACT[k][nk++] = act[x];
    ws.NACT[k] = nk;
  }

  // What a score s must pass, as fl(s * s) > acceptance(), for its
  // matching to be taken once a best is held (FIND_BEST), or at all
  // (FIND_SYMMETRIES). A later matching must beat the best by more than
  // 1e-7, so among matchings that score alike the first one reached stays.
  double acceptance() const { return mode == FIND_BEST ? best + 1e-7 : symmetry_level; }

  // Takes the complete matching ip of score s; true when it became the best.
  bool take(double s, const int* ip) {
    const double s2 = s * s;
    if (mode == FIND_BEST) {
      if (first || s2 > acceptance()) {
        first = false;
        best = s2;
        std::memcpy(ws.IPF + 1, ip + 1, sizeof(int) * std::size_t(n));
        thr = md - best / md;
        return true;
      }
    } else if (s2 > acceptance()) {
      if (++state.npe[idw] > MAXPER) stop("* ERROR ** ERROR * Too many equivalent permutations");
      for (int j = 1; j <= n; ++j) state.pmt[idw][state.npe[idw]][j] = ip[j];
    }
    return false;
  }

  // The vertices of `from` whose entry in row r passes by its lower bound,
  // d0 the bound of the level above.
  std::uint64_t passing_bounds(const BoundTable::Entries& r, std::uint64_t from, double d0, int g) const {
    std::uint64_t want = 0;
    for (std::uint64_t f = from; f; f &= f - 1) {
      const int v = std::countr_zero(f);
      if (passes(with_entry(d0, r.lb[v - 1], g))) want |= bit(v);
    }
    return want;
  }

  // bound_last_four when the group is the last four levels (by_sets): the
  // orders of the set rest whose bound passes. Once one passes by its lower
  // bound, the exact entries of all 24 are made.
  std::uint32_t last_four_sets(std::uint64_t rest, double d0, int g) {
    BoundTable::Orders& o = *(last_orders = dead_ends ? seen_set(rest).orders : &table.orders(rest));
    if (o.done != BoundTable::ALL_ORDERS) {
      if (!lanes::passing(kern, o.lb, 24, d0, ws.MU[g], thr)) return 0;
      table.make(o, BoundTable::ALL_ORDERS);
    }
    return lanes::passing(kern, o.ex, 24, d0, ws.MU[g], thr);
  }

  // The bounds of all orders of the vertices `rest` at levels p4+1..n
  // against thr, by the arithmetic of bound(), into pass4: one group
  // completes inside these levels, at level G, so the bound of an order is
  // that of level p4 plus the reduced entry of its group.
  [[gnu::always_inline]] void bound_last_four(std::uint64_t rest) {
    int y = 0;
    for (std::uint64_t f = rest; f; f &= f - 1) {
      last[y] = std::countr_zero(f);
      place[last[y]] = y;
      ++y;
    }
    const int* r = last;
    // Places p4+1..p4+j belong to the group; the entry of an order with
    // places a, b, e first is that of its first j places.
    const int G = n & ~3, g = G >> 2, j = G - p4;
    const double d0 = D2MN[p4];
    if (j == 4) {
      pass4 = last_four_sets(rest, d0, g);
      return;
    }
    // Fewer than four places in the group: the rows that hold its entries
    // (by the vertices of the places of the group before its last), of each
    // the vertices whose entry passes by its lower bound, and their exact
    // entries, made at once.
    BoundTable::Entries* rows[12];
    std::uint64_t want[12];
    int nr = 0;
    auto add = [&](int i1, int i2, int i3, std::uint64_t others) {
      rows[nr] = &table.row(g, i1, i2, i3);
      want[nr] = passing_bounds(*rows[nr], others, d0, g);
      ++nr;
    };
    if (j == 1) add(IP[p4 - 2], IP[p4 - 1], IP[p4], rest);
    for (int a = 0; a < 4; ++a) {
      if (j == 2) add(IP[p4 - 1], IP[p4], r[a], rest & ~bit(r[a]));
      if (j == 3)
        for (int b = 0; b < 4; ++b)
          if (b != a) add(IP[p4], r[a], r[b], rest & ~(bit(r[a]) | bit(r[b])));
    }
    table.make(rows, want, nr);
    // An entry of the first j places passes or fails every order that
    // begins with them: 6, 2 or 1 orders.
    auto passes_exact = [&](int i, int v) {
      return (want[i] >> v & 1) && passes(with_entry(d0, rows[i]->ex[v - 1], g));
    };
    pass4 = 0;
    int i = 0;
    for (int a = 0; a < 4; ++a) {
      if (j == 1) {
        if (passes_exact(0, r[a])) pass4 |= std::uint32_t(63) << 6 * a;
        continue;
      }
      for (int b = 0; b < 4; ++b) {
        if (b == a) continue;
        const int o = 2 * pair(a, b);
        if (j == 2) {
          if (passes_exact(a, r[b])) pass4 |= std::uint32_t(3) << o;
          continue;
        }
        for (int x = 0; x < 2; ++x)
          if (passes_exact(i, r[OTHER[a][b][x]])) pass4 |= std::uint32_t(1) << (o + x);
        ++i;
      }
    }
  }

  // Within the last four, the vertices of level p4 + 1, p4 + 2 or p4 + 3
  // (of places at[0..l), l = 0, 1 or 2, above it) that begin an order
  // that passes.
  std::uint64_t open_last_four(int l, const int* at) const {
    std::uint64_t out = 0;
    if (l == 0) {
      for (int a = 0; a < 4; ++a)
        if (pass4 >> 6 * a & 63) out |= bit(last[a]);
    } else if (l == 1) {
      const int a = at[0];
      for (int b = 0; b < 4; ++b)
        if (b != a && (pass4 >> 2 * pair(a, b) & 3)) out |= bit(last[b]);
    } else {
      const int a = at[0], b = at[1], two = int(pass4 >> 2 * pair(a, b) & 3);
      for (int x = 0; x < 2; ++x)
        if (two >> x & 1) out |= bit(last[OTHER[a][b][x]]);
    }
    return out;
  }

  // The gate of level k, the vertices free there and IP(1..k-1) chosen:
  // within the last four, the orders that pass; at a level that completes a
  // group, the vertices whose bound passes, and at level p4 with dead ends,
  // only those after which the least bound of the last four can pass; at
  // the other levels, with least bounds, the vertices after which some
  // completion of the group can pass, else every vertex.
  [[gnu::always_inline]] std::uint64_t open(int k) {
    if (k > p4) {
      if (k == p4 + 1) bound_last_four(free);
      if (k == n) return ~std::uint64_t(0);
      const int at[2] = {place[IP[p4 + 1]], place[IP[p4 + 2]]};
      return open_last_four(k - p4 - 1, at);
    }
    if ((k & 3) != 0) {
      if (!table.has_least_bounds()) return ~std::uint64_t(0);
      // Inside group g: the least bound of the block, plane or row of the
      // vertices chosen in the group so far, v the next.
      const int g = (k >> 2) + 1, at = k & 3;
      const double d0 = D2MN[k - 1];
      std::uint64_t pass = 0;
      for (std::uint64_t f = free; f; f &= f - 1) {
        const int v = std::countr_zero(f);
        const double e = at == 1   ? table.block_least(g, v)
                         : at == 2 ? table.plane_least(g, IP[k - 1], v)
                                   : table.row_least(g, IP[k - 2], IP[k - 1], v);
        if (passes(with_entry(d0, e, g))) pass |= bit(v);
      }
      // The rows that the next level reads under these vertices, their
      // exact entries in as few batches as they fill.
      if (at == 3 && k + 1 <= p4) {
        BoundTable::Entries* rows[MAXP];
        int nr = 0;
        for (std::uint64_t f = pass; f; f &= f - 1) rows[nr++] = &table.row(g, IP[k - 2], IP[k - 1], std::countr_zero(f));
        table.make_all(rows, nr, nullptr, 0);
        if (k + 1 == p4 && dead_ends) pass = gates_ahead(rows, pass, d0);
      }
      return pass;
    }
    if (k == p4 && (ahead >> IP[k - 1] & 1)) {
      row_at[k] = ahead_row[IP[k - 1]];
      return ahead_gate[IP[k - 1]];
    }
    BoundTable::Entries& row = group_row(k);
    row_at[k] = &row;
    BoundTable::Orders* sets_read[MAXP];
    int ns = 0;
    const std::uint64_t pass = completing(k, row, D2MN[k - 1], free, sets_read, ns);
    if (ns > 0) table.make_all(nullptr, 0, sets_read, ns);
    return pass;
  }

  // The gate of level k, which completes group g = k / 4 by row r of the
  // vertices IP(k-3..k-1), d0 the bound of level k - 1 and `here` the
  // vertices free at level k. With dead ends at level p4, the sets that the
  // last four read under the vertices let through and that are not made
  // yet go to sets_read[ns..].
  std::uint64_t completing(int k, BoundTable::Entries& r, double d0, std::uint64_t here,
                           BoundTable::Orders** sets_read, int& ns) {
    const int g = k >> 2;
    // Once a vertex's bound passes, the exact entries of the row are made.
    std::uint64_t want = here;
    if (r.done != r.valid) {
      want = passing_bounds(r, here, d0, g);
      table.make(r, want);
    }
    std::uint64_t pass = 0;
    for (std::uint64_t f = want; f; f &= f - 1) {
      const int v = std::countr_zero(f);
      const double d = with_entry(d0, r.ex[v - 1], g);
      if (!passes(d)) continue;
      if (k == p4 && dead_ends) {
        // The bound of every order of the last four is at least this one.
        const Seen& o = seen_set(here & ~bit(v));
        if (!passes(with_entry(d, o.least, g + 1))) continue;
        if (o.orders->done != BoundTable::ALL_ORDERS) sets_read[ns++] = o.orders;
      }
      pass |= bit(v);
    }
    return pass;
  }

  // With dead ends, at level p4 - 1, for the vertices `pass` there and
  // rows[..] the rows of group p4 / 4 under them: the gate of level p4
  // under each vertex, kept for when the walk comes down there, with the
  // sets it reads made together. The bound of level p4 - 1 (d0, that of
  // the level above) is that of the level below it too, and thr does not
  // change before the walk comes down (a change goes back and sets every
  // gate again). Returns the vertices whose gate at level p4 lets one
  // through: below the others the walk reaches no complete matching.
  std::uint64_t gates_ahead(BoundTable::Entries* const* rows, std::uint64_t pass, double d0) {
    // Six vertices are free at level p4 - 1: at most six under which five
    // sets each are read.
    BoundTable::Orders* sets_read[6 * 5];
    int ns = 0;
    const std::uint64_t from = pass;
    int i = 0;
    for (std::uint64_t f = from; f; f &= f - 1, ++i) {
      const int v = std::countr_zero(f);
      ahead_row[v] = rows[i];
      ahead_gate[v] = completing(p4, *rows[i], d0, free & ~bit(v), sets_read, ns);
      if (!ahead_gate[v]) pass &= ~bit(v);
    }
    if (ns > 0) table.make_all(nullptr, 0, sets_read, ns);
    ahead = pass;
    return pass;
  }

  // Takes the complete matching IP, ws.H holding the cross matrix of IPO.
  // Every 1000th starts again from the identity matrix, so that rounding in
  // the incremental updates cannot build up. Batched, the matching is
  // queued: returns whether a batch went back to a queued matching (ws.H
  // then holds its cross matrix).
  bool leaf() {
    double (&H)[3][3] = ws.H;
    if (++leaves == 1000) {
      std::memcpy(H, ws.H0, sizeof H);
      for (int j = 1; j <= n; ++j) IPO[j] = j;
      leaves = 0;
      changed = 1;
    }
    // The swaps of the levels that differ, in increasing level; batched,
    // from the shallowest level changed (node by node, the plain loop).
    const bool moved = changed <= p4;
    for (int j = Batched ? changed : 1; j <= n; ++j)
      if (IP[j] != IPO[j]) {
        swap_term(ws, H, j, IPO[j], IP[j]);
        IPO[j] = IP[j];
      }
    if constexpr (Batched) {
      changed = n + 1;
      ws.QH.put(nb, H);
      const int x = n < 4 ? 0 : BoundTable::order(place[IP[p4 + 1]], place[IP[p4 + 2]], place[IP[p4 + 3]]);
      queue_at(nb++, prefix(moved), x, leaves);
      return nb == cap && take_batch(false);
    } else {
      take(suml(H), IP);
      return false;
    }
  }

  // Batched, the walk come down to level p4 + 1 with its gate set: where
  // no symmetry fixes the vertices of levels 1..p4, so that none skips a
  // branch below, the complete matchings there are the orders of the last
  // four in pass4, in increasing number, which is the order the walk
  // reaches them in (the vertices at the places increase), each taken as
  // at level n. The bound of level p4 + 1 is that of level p4, or passes
  // with the order (the gates of the levels below let through only the
  // vertices of an order that passes). Leaves the walk at level p4 + 1
  // with no candidate left, as the walk would leave it, or at the queued
  // matching a batch went back to. The cross matrix stays in registers
  // meanwhile.
  void last_four_leaves() {
    if (sym && ws.NACT[p4] != 0) return;
    // The walk has just placed level p4, so changed is at most p4 + 1; and
    // from one order to the next only the last four levels change. The
    // swaps are leaf()'s, in the same order: the levels above the last four
    // that changed (at the first leaf, or all after a refresh), then those
    // of the last four whose vertex differs, held here (with IPO of the
    // last four, written when the walk leaves). The leaves that need none
    // of the first, no new prefix and no batch go the short way.
    LastFour w{{ws.HL[0], ws.HL[1], ws.HL[2], ws.HL[3]},
               {last[0], last[1], last[2], last[3]},
               {IPO[p4 + 1], IPO[p4 + 2], IPO[p4 + 3], IPO[p4 + 4]},
               {}};
    w.H.load(ws.H);
    std::uint32_t f = pass4;
    while (f) {
      const int room = std::min(cap - 1 - nb, 999 - leaves);
      if (!(changed <= p4 || npre == 0 || room <= 0)) {
        f = short_leaves(w, f, room);
        continue;
      }
      const int x = std::countr_zero(f);
      int now[4];
      w.order(x, now);
      f &= f - 1;
      if (++leaves == 1000) {
        w.H.load(ws.H0);
        for (int j = 1; j <= p4; ++j) IPO[j] = j;
        for (int l = 0; l < 4; ++l) w.was[l] = p4 + 1 + l;
        leaves = 0;
        changed = 1;
      }
      const bool moved = changed <= p4;
      for (int j = changed; j <= p4; ++j)
        if (IP[j] != IPO[j]) {
          w.H.swap(ws.HI[j][IPO[j]], ws.HI[j][IP[j]]);
          IPO[j] = IP[j];
        }
      w.swaps(w.H, now, w.was);
      changed = p4 + 1;
      w.H.put(ws.QH, nb);
      queue_at(nb++, prefix(moved), x, leaves);
      if (nb == cap && take_batch(false)) return;
    }
    w.H.store(ws.H);
    for (int l = 0; l < 4; ++l) IPO[p4 + 1 + l] = w.was[l];
    IP[p4 + 1] = w.was[0];
    IP[p4 + 2] = IP[p4 + 3] = IP[p4 + 4] = 0;
    gate[p4 + 1] = 0;
    k = p4 + 1;
  }

  // What last_four_leaves holds: the blocks of the last four levels, the
  // four vertices left (increasing), the vertices of those levels in the
  // cross matrix, and the matrix.
  struct LastFour {
    const double (*hi[4])[10];
    int r[4];
    int was[4];
    Held H;

    // The vertices of order x at the last four levels.
    void order(int x, int (&now)[4]) const {
      const int* at = PLACES.p[x];
      for (int l = 0; l < 4; ++l) now[l] = r[at[l]];
    }
    // The swaps in M of the levels whose vertex differs between `had` and
    // `now`, in increasing level; had becomes now.
    void swaps(Held& M, const int (&now)[4], int (&had)[4]) const {
      for (int l = 0; l < 4; ++l)
        if (now[l] != had[l]) {
          M.swap(hi[l][had[l]], hi[l][now[l]]);
          had[l] = now[l];
        }
    }
  };

  // last_four_leaves the short way: the orders of f, up to `room` of them,
  // each a leaf that needs no refresh, no new prefix and no batch, with the
  // cross matrix and the counts in locals (in registers: nothing here
  // calls out). Since a leaf before, the last four levels hold the four
  // vertices left: they go by their places, with the blocks by place.
  // Returns the orders left.
  std::uint32_t short_leaves(LastFour& w, std::uint32_t f, int room) {
    Held H = w.H;
    const double* blk[4][4];
    for (int l = 0; l < 4; ++l)
      for (int a = 0; a < 4; ++a) blk[l][a] = w.hi[l][w.r[a]];
    int q = nb, lv = leaves, had[4] = {place[w.was[0]], place[w.was[1]], place[w.was[2]], place[w.was[3]]};
    const int from = npre - 1;
    do {
      const int x = std::countr_zero(f);
      const int* at = PLACES.p[x];
      f &= f - 1;
      for (int l = 0; l < 4; ++l)
        if (at[l] != had[l]) {
          H.swap(blk[l][had[l]], blk[l][at[l]]);
          had[l] = at[l];
        }
      H.put(ws.QH, q);
      queue_at(q++, from, x, ++lv);
    } while (f && --room > 0);
    nb = q, leaves = lv;
    for (int l = 0; l < 4; ++l) w.was[l] = w.r[had[l]];
    w.H = H;
    return f;
  }

  // The prefix of the matchings queued from now on, IP above the last
  // four: a new one when `moved` (a level there changed since the last
  // matching queued) or none is queued. Returns its number.
  int prefix(bool moved) {
    if (moved || npre == 0) {
      // Up to twelve vertices, a copy of fixed length (the rows hold more).
      int* to = ws.QPRE[npre++] + 1;
      if (p4 <= 16)
        std::memcpy(to, IP + 1, sizeof(int) * 16);
      else
        std::memcpy(to, IP + 1, sizeof(int) * std::size_t(p4));
    }
    return npre - 1;
  }

  // Place q of the queue (its cross matrix put at place q of ws.QH): the
  // matching of prefix `from` with order x of the four vertices left at
  // the last four, and the leaf count lv after it.
  void queue_at(int q, int from, int x, int lv) {
    ws.QFROM[q] = from;
    ws.QORDER[q] = x;
    ws.QLEAVES[q] = lv;
  }

  // Queued matching i into ip[1..n].
  void queued(int i, int* ip) const {
    std::memcpy(ip + 1, ws.QPRE[ws.QFROM[i]] + 1, sizeof(int) * std::size_t(p4));
    if (n < 4) return;
    std::uint64_t left = all;
    for (int j = 1; j <= p4; ++j) left &= ~bit(ip[j]);
    int r[4];
    for (int y = 0; y < 4; ++y, left &= left - 1) r[y] = std::countr_zero(left);
    for (int l = 0; l < 4; ++l) ip[p4 + 1 + l] = r[PLACES.p[ws.QORDER[i]][l]];
  }

  // Back to queued matching i, as the search stood there: the matching,
  // the cross matrix (now at place h of the batch), the leaf count, the free
  // vertices, the bounds and the symmetries along the path, with the gates
  // set against the new thr.
  void go_back(int i, int h) {
    int ip[MAXP + 1];
    queued(i, ip);
    // Above level c the walk stands where the matching was: the symmetries
    // and the bounds there are the same (the walk is at a complete
    // matching, or at its end with IP cleared).
    int c = 1;
    while (c <= p4 && IP[c] == ip[c]) ++c;
    free = all;
    for (int l = 1; l <= n; ++l) {
      gate[l] = open(l);
      IP[l] = IPO[l] = ip[l];
      if (l >= c) {
        if (sym) fix(l, ip[l]);
        D2MN[l] = bound(l, ip[l]);
      }
      if (l < n) free &= ~bit(ip[l]);
    }
    ws.QH.get(h, ws.H);
    changed = n + 1;
    leaves = ws.QLEAVES[i];
    k = n;
  }

  // Takes the queued matchings in order. At the first that becomes the best
  // the search goes back to it (there is nothing to go back for when it was
  // the last one and the search has ended): returns whether it did.
  //
  // Only the matchings that take() can accept get their exact sums. Before
  // a best is held that is the first one queued: it becomes the best and
  // the search goes back to it. After, square_bounds gives X >= fl(s * s)
  // for each queued matrix, s the sum that suml gives for it, and take()
  // accepts a matching only when fl(s * s) > acceptance(), the same
  // rounded value as here. So where X <= acceptance(), fl(s * s) <= X <=
  // acceptance() and take() would leave the matching: it is passed over,
  // and the matchings are still taken in order with the same scores. A NaN
  // or infinite X, where the matrix holds a NaN or its squares overflow,
  // fails that test and is summed; so a matrix that cannot converge still
  // stops the run at the matching where the node-by-node walk stops it
  // (the entries of a cross matrix of two normalised sets are at most m in
  // size, where the iteration converges unless a NaN is in it). Where the
  // lane kernel does not converge, the summed matchings are taken by suml
  // one at a time, so that the stop comes from a matching the search
  // takes.
  bool take_batch(bool ended) {
    const int q = nb;
    nb = 0;
    npre = 0;
    // The queued matchings summed, in order; their matrices are moved to
    // the front of the batch.
    int at[lanes::BATCH], na = 0;
    if (mode == FIND_BEST && first) {
      at[na++] = 0;
    } else {
      double X[lanes::BATCH];
      lanes::square_bounds(kern, ws.QH, q, X);
      const double level = acceptance();
      for (int i = 0; i < q; ++i)
        if (!(X[i] <= level)) at[na++] = i;
    }
    for (int h = 0; h < na; ++h)
      if (at[h] != h) {
        double H[3][3];
        ws.QH.get(at[h], H);
        ws.QH.put(h, H);
      }
    double s[lanes::BATCH];
    const bool lanes_done = kern != lanes::SCALAR && lanes::suml_batch_converges(kern, ws.QH, na, s);
    for (int h = 0; h < na; ++h) {
      const int i = at[h];
      if (!lanes_done) {
        double H[3][3];
        ws.QH.get(h, H);
        s[h] = suml(H);
      }
      int ip[MAXP + 1];
      queued(i, ip);
      if (take(s[h], ip)) {
        cap = FIRST_BATCH;
        if (ended && i == q - 1) return false;
        go_back(i, h);
        return true;
      }
    }
    if (cap < lanes::BATCH) cap *= 2;
    return false;
  }
};

template <bool Batched>
double Walk<Batched>::run() {
  if constexpr (Batched) {
    gate[1] = open(1);
    if (p4 == 0) last_four_leaves();
  }
  for (;;) {
    // Next candidate of level k: the least unused vertex above IP(k) that
    // the gate of the level lets through (batched; every unused vertex
    // node by node).
    std::uint64_t cand = free & (~std::uint64_t(0) << (IP[k] + 1));
    if constexpr (Batched) cand &= gate[k];
    if (cand == 0) {
      IP[k] = 0;
      if (--k == 0) {
        if constexpr (Batched)
          if (nb > 0 && take_batch(true)) continue;
        break;
      }
      free |= bit(IP[k]);
      // Back near the root: work that a stop has cancelled ends here.
      if (k <= 4 && workers::cancelled()) throw workers::Cancelled{};
      continue;
    }
    const int v = std::countr_zero(cand);
    IP[k] = v;
    if (k < changed) changed = k;

    if (sym) {
      if (equivalent_earlier(k, v)) continue;
      fix(k, v);
    }
    // Batched, below level p4 + 1 the gates have tested every bound of
    // the last four at this thr (thr has not changed since they were set:
    // a change goes back and sets them again), and level p4 + 1 the bound
    // of level p4 that they all add to.
    if (!(Batched && k >= p4 + 2)) {
      const double d = bound(k, v);
      D2MN[k] = d;
      if (!passes(d)) continue;
    }

    if (k < n) {
      free &= ~bit(v);
      ++k;
      if constexpr (Batched) {
        gate[k] = open(k);
        if (k == p4 + 1) last_four_leaves();
      }
      continue;
    }

    leaf();
  }
  return best;
}

}  // namespace

void use_traversal(Traversal t) { traversal_choice.store(t); }

Traversal traversal() { return Traversal(traversal_choice.load(std::memory_order_relaxed)); }

double search(Workspace& ws, BoundTable& table, int mode, int idw) {
  if (traversal() == NODE_BY_NODE) return Walk<false>(ws, table, mode, idw).run();
  return Walk<true>(ws, table, mode, idw).run();
}

}  // namespace korva::match
