// The bound table made where the search reads it, held to the whole fill:
// after a search, every exact entry it made, the least of every group and
// the level-0 bound are the whole fill's bit for bit; no bound of an entry,
// row, plane or block is above the entries it bounds; and the search finds
// what it finds on the whole table. On every kernel, on the sizes and
// shapes of the batched tests, on near ties of the group least and on sets
// where the bounds are tight.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "measure/bounds.h"
#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "shapes.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva {
namespace {

using namespace shapes;

// The stack a measure must run in: 128 KiB (more under the sanitizers,
// whose frames are larger and whose runtimes take stack of their own).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t SMALL_STACK = std::size_t(1) << 20;
#else
constexpr std::size_t SMALL_STACK = std::size_t(128) << 10;
#endif

// Runs f on a new thread with a stack of SMALL_STACK bytes and waits for
// it; false when the thread could not start.
bool on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t t;
  const bool started = pthread_attr_setstacksize(&attr, SMALL_STACK) == 0 &&
                       pthread_create(
                           &t, &attr,
                           [](void* p) -> void* {
                             (*static_cast<const std::function<void()>*>(p))();
                             return nullptr;
                           },
                           const_cast<std::function<void()>*>(&f)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(t, nullptr);
  return started;
}

// One table of slot 1 against the structure (FIND_BEST) or the reference
// itself (FIND_SYMMETRIES), made the way `t`, then searched.
struct Searched {
  std::vector<double> whole;  // WHOLE: every entry, groups of n^4
  std::vector<std::uint64_t> least;  // MU[1..groups], D2MN[0]
  std::uint64_t value = 0;
  std::vector<int> matching;
  std::vector<std::vector<int>> perms;
  std::string stop;
};

class Bounds : public ::testing::Test {
 protected:
  std::mt19937 rng{1717};

  void TearDown() override {
    match::use_table(match::ON_DEMAND);
    match::use_kernel(lanes::best());
    workers::shutdown();
    workers::limit(0);
  }

  // Makes the table the way t, searches it and checks it: on demand, each
  // made entry against `whole` (the whole fill of the same problem).
  Searched run(int mode, match::TableMaking t, const Searched* whole, const std::string& what) {
    Cominfo& c = cominfo;
    const int n = c.mef;
    match::Workspace& ws = match::workspace();
    for (int i = 1; i <= c.m; ++i)
      for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[1][i][a];
    const double(*q)[4] = mode == match::FIND_BEST ? c.qn : ws.pw;
    match::use_table(t);
    Searched s;
    MessagesDeferred quiet;
    try {
      match::cross_terms(ws, q);
      match::BoundTable b(ws, q, mode == match::FIND_BEST);
      for (int g = 1; g <= n / 4; ++g) s.least.push_back(bits(ws.MU[g]));
      s.least.push_back(bits(ws.D2MN[0]));
      s.value = bits(match::search(ws, b, mode, 1));
      if (mode == match::FIND_BEST)
        for (int j = 1; j <= n; ++j) s.matching.push_back(ws.IPF[j]);
      else
        s.perms = stored_permutations();
      if (t == match::WHOLE) {
        for (int g = 1; g <= n / 4; ++g)
          for (int i1 = 1; i1 <= n; ++i1)
            for (int i2 = 1; i2 <= n; ++i2)
              for (int i3 = 1; i3 <= n; ++i3) {
                const double* e = b.made_row(g, i1, i2, i3)->ex;
                s.whole.insert(s.whole.end(), e, e + n);
              }
      } else {
        check_made(b, *whole, mode == match::FIND_BEST, what);
        if (b.has_least_bounds()) check_row_least(b, what);
      }
    } catch (const Exit& e) {
      s = Searched{};
      s.stop = e.message;
    }
    match::use_table(match::ON_DEMAND);
    return s;
  }

  // Every made entry, and every bound, against the whole fill.
  void check_made(const match::BoundTable& b, const Searched& whole, bool least_bounds, const std::string& what) {
    const int n = cominfo.mef, groups = n / 4;
    const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n, n4 = n3 * n;
    auto entry = [&](int g, int i1, int i2, int i3, int i4) {
      return whole.whole[std::size_t((g - 1) * n4 + (i1 - 1) * n3 + (i2 - 1) * n2 + (i3 - 1) * n + (i4 - 1))];
    };
    int bad = 0;
    auto fail = [&](const std::string& m) {
      if (++bad <= 5) ADD_FAILURE() << what << ": " << m;
    };
    for (int g = 1; g <= groups; ++g) {
      // The last group, kept by sets, is read by no gate: no least bounds.
      const bool gated = least_bounds && b.has_least_bounds() && !(b.by_sets() && g == groups);
      for (int i1 = 1; i1 <= n; ++i1) {
        double block = INFINITY;
        for (int i2 = 1; i2 <= n; ++i2) {
          if (i2 == i1) continue;
          double plane = INFINITY;
          for (int i3 = 1; i3 <= n; ++i3) {
            if (i3 == i1 || i3 == i2) continue;
            double row = INFINITY;
            const match::BoundTable::Entries* r = b.made_row(g, i1, i2, i3);
            for (int v = 1; v <= n; ++v) {
              if (v == i1 || v == i2 || v == i3) continue;
              const double want = entry(g, i1, i2, i3, v);
              row = std::isnan(want) || std::isnan(row) ? NAN : std::min(row, want);
              if (!r) continue;
              const std::string at = "group " + std::to_string(g) + " entry " + std::to_string(i1) + "," +
                                     std::to_string(i2) + "," + std::to_string(i3) + "," + std::to_string(v);
              if (r->lb[v - 1] > want) fail(at + ": bound " + std::to_string(r->lb[v - 1]) + " above " +
                                            std::to_string(want));
              if ((r->done >> v & 1) && bits(r->ex[v - 1]) != bits(want))
                fail(at + ": " + std::to_string(r->ex[v - 1]) + " against " + std::to_string(want));
            }
            plane = std::isnan(row) || std::isnan(plane) ? NAN : std::min(plane, row);
            if (gated && b.row_least(g, i1, i2, i3) > row)
              fail("row least bound above the row's least");
          }
          block = std::isnan(plane) || std::isnan(block) ? NAN : std::min(block, plane);
          if (gated && b.plane_least(g, i1, i2) > plane)
            fail("plane least bound above the plane's least");
        }
        if (gated && b.block_least(g, i1) > block) fail("block least bound above the block's least");
      }
    }
    if (!b.by_sets()) return;
    // The last group by sets of four: every set, its orders by number.
    for (std::uint64_t low = 0b1111; low < (std::uint64_t(1) << n);) {
      const std::uint64_t set = low << 1;
      if (const match::BoundTable::Orders* o = b.made_set(set)) {
        int r[4], y = 0;
        for (std::uint64_t f = set; f; f &= f - 1) r[y++] = std::countr_zero(f);
        for (int a = 0; a < 4; ++a)
          for (int c1 = 0; c1 < 4; ++c1)
            for (int c2 = 0; c2 < 4; ++c2) {
              const int k = match::BoundTable::order(a, c1, c2);
              if (k < 0) continue;
              const double want = entry(groups, r[a], r[c1], r[c2], r[6 - a - c1 - c2]);
              if (o->lb[k] > want || o->least > want) fail("set bound above its entry");
              if ((o->done >> k & 1) && bits(o->ex[k]) != bits(want)) fail("set entry differs");
            }
      }
      const std::uint64_t c = low & -low, rr = low + c;
      low = (((rr ^ low) >> 2) / c) | rr;
    }
  }

  // Every row's least bound (kept in single precision by a table too large
  // to save its rows' bounds) is at most the least bound of its entries
  // (NaN when one of them is NaN): a gate whose threshold lies between the
  // two, inside the rounding gap of single precision, lets the row through. The rows are made here, after the
  // search, from the bounds the least search saved or anew.
  void check_row_least(match::BoundTable& b, const std::string& what) {
    const int n = cominfo.mef, groups = n / 4;
    int bad = 0;
    for (int g = 1; g <= groups - (b.by_sets() ? 1 : 0); ++g)
      for (int i1 = 1; i1 <= n; ++i1)
        for (int i2 = 1; i2 <= n; ++i2)
          for (int i3 = 1; i3 <= n; ++i3) {
            if (i2 == i1 || i3 == i1 || i3 == i2) continue;
            const match::BoundTable::Entries& r = b.row(g, i1, i2, i3);
            double least = INFINITY;
            for (int v = 1; v <= n; ++v)
              if (v != i1 && v != i2 && v != i3) least = std::isnan(least) || std::isnan(r.lb[v - 1]) ? NAN : std::min(least, r.lb[v - 1]);
            const double got = b.row_least(g, i1, i2, i3);
            if (std::isnan(least) ? !std::isnan(got) : !(got <= least))
              if (++bad <= 5)
                ADD_FAILURE() << what << ": row least bound " << got << " of group " << g << " row " << i1 << ","
                              << i2 << "," << i3 << " against " << least;
          }
  }

  // The whole fill, then the table on demand on every kernel: the same
  // least, the same search results, and every made entry the whole fill's.
  void expect_alike(int mode, const std::string& what) {
    match::use_kernel(lanes::SCALAR);
    const Searched whole = run(mode, match::WHOLE, nullptr, what);
    for (lanes::Kernel k : kernels()) {
      match::use_kernel(k);
      const Searched got = run(mode, match::ON_DEMAND, &whole, what + ", " + name(k));
      EXPECT_EQ(got.stop, whole.stop) << what << ", " << name(k);
      EXPECT_EQ(got.least, whole.least) << what << ", " << name(k);
      EXPECT_EQ(got.value, whole.value) << what << ", " << name(k);
      EXPECT_EQ(got.matching, whole.matching) << what << ", " << name(k);
      EXPECT_EQ(got.perms, whole.perms) << what << ", " << name(k);
    }
  }

  // The structure: p renumbered at random (unless `keep`), turned, scaled
  // and moved.
  void place(Pts p, bool keep = false) {
    if (!keep) std::shuffle(p.begin(), p.end(), rng);
    const auto R = rotation(0.3, 1.2, -0.7);
    for (Pt& x : p) {
      x = turn(R, x);
      for (double& v : x) v = 1.7 * v + 2;
    }
    structure(p, {2, 2, 2});
  }
};

TEST_F(Bounds, MadeEntriesAndLeastAreTheWholeFills) {
  const struct {
    const char* what;
    Pts ref;
    int mt;
    double shake;   // the structure is the reference shaken this much, or
    bool unrelated;  // random points
  } cases[] = {
      {"6, random reference, shaken copy", random_points(6, rng), 1, 0.1, false},
      {"6, octahedron, exact copy (ties of the least)", octahedron(), 0, 0, false},
      {"6, hexagon, random structure", polygon(6), 1, 0, true},
      {"8, cube, near copy", cube(), 1, 1e-4, false},
      {"8, cube, exact copy", cube(), 0, 0, false},
      {"8, random reference, random structure", random_points(8, rng), 0, 0, true},
      {"9, random reference, shaken copy", random_points(9, rng), 1, 0.05, false},
      {"10, random reference, shaken copy", random_points(10, rng), 0, 0.1, false},
      {"11, random reference, shaken copy", random_points(11, rng), 1, 0.1, false},
      {"12, icosahedron, shaken copy", icosahedron(), 0, 0.15, false},
      // Near ties of the group least, in blocks far apart in fill order.
      {"12, icosahedron, exact copy", icosahedron(), 1, 0, false},
      {"12, icosahedron, near copy", icosahedron(), 0, 1e-7, false},
      {"12, dodecagon, exact copy", polygon(12), 1, 0, false},
      {"12, random reference, random structure", random_points(12, rng), 0, 0, true},
      {"16, random reference, shaken copy", random_points(16, rng), 0, 0.02, false},
  };
  for (const auto& k : cases) {
    const int nl = int(k.ref.size());
    problem(nl, k.mt);
    reference(k.ref);
    // At 16 vertices a near copy in the same numbering: the search of
    // anything else has no practical bound.
    place(k.unrelated ? random_points(nl, rng) : jitter(k.ref, k.shake, rng), nl == 16);
    // The symmetry permutations first: the measure search skips by them.
    if (nl <= 12) expect_alike(match::FIND_SYMMETRIES, std::string(k.what) + ", symmetries");
    expect_alike(match::FIND_BEST, k.what);
  }
}

// A measure on a thread whose stack is 128 KiB gives the measure of this
// thread: the table and the search keep no large frame on the stack.
TEST_F(Bounds, MeasuresRunInASmallStack) {
  const struct {
    const char* what;
    Pts ref;
    bool symmetries, unrelated;
    int threads;  // 0: every CPU
  } cases[] = {
      {"12, icosahedron with its symmetries, shaken copy", icosahedron(), true, false, 1},
      {"12, random reference, random structure", random_points(12, rng), false, true, 1},
      // Tables too large to keep their bounds: the passes of the least
      // search on this thread alone, and shared with the workers.
      {"16, random reference, shaken copy, one thread", random_points(16, rng), false, false, 1},
      {"16, random reference, shaken copy, every CPU", random_points(16, rng), false, false, 0},
  };
  for (const auto& k : cases) {
    const int nl = int(k.ref.size());
    problem(nl, 1);
    reference(k.ref);
    if (k.symmetries) equivper();
    place(k.unrelated ? random_points(nl, rng) : jitter(k.ref, 0.05, rng), nl > 12);
    workers::limit(k.threads);
    const double here = csm(-1);
    double there = -1;
    ASSERT_TRUE(on_small_stack([&] { there = csm(-1); })) << k.what;
    EXPECT_EQ(bits(there), bits(here)) << k.what;
  }
}

// The %path set-up of two 60-vertex shapes, the same points shaken a
// little, on a small stack.
TEST_F(Bounds, LargeSixtyVertexPathSetUpRunsInASmallStack) {
  problem(60, 1);
  const Pts ref = random_points(60, rng);
  reference(ref);
  place(jitter(ref, 0.01, rng), true);
  const double here = csm(-1);
  double there = -1;
  ASSERT_TRUE(on_small_stack([&] { there = csm(-1); }));
  EXPECT_EQ(bits(there), bits(here));
}

// Sets where the bounds come closest to the entries, or where the entries
// are 0/0: planar and collinear structures and references, coincident
// points, and four reference vertices on the centre.
TEST_F(Bounds, FlatCoincidentAndCentredSets) {
  Pts plane, line, twins = random_points(8, rng);
  for (int i = 0; i < 8; ++i) {
    plane.push_back({std::cos(0.7 * i) * (1 + 0.1 * i), std::sin(0.7 * i), 0});
    line.push_back({0, 0, 0.3 * i - 1});
  }
  twins[3] = twins[1], twins[6] = twins[5];
  Pts centred = random_points(2, rng);
  centred.push_back({-centred[0][0], -centred[0][1], -centred[0][2]});
  centred.push_back({-centred[1][0], -centred[1][1], -centred[1][2]});
  centred.insert(centred.begin(), 4, Pt{0, 0, 0});
  const struct {
    const char* what;
    Pts ref, str;
  } cases[] = {
      {"planar structure", random_points(8, rng), plane},
      {"collinear structure", random_points(8, rng), line},
      {"planar reference", plane, random_points(8, rng)},
      {"collinear reference, collinear structure", line, jitter(line, 1e-3, rng)},
      {"coincident structure points", cube(), twins},
      {"coincident reference vertices", twins, jitter(twins, 0.05, rng)},
      {"four vertices on the centre", centred, jitter(centred, 0.05, rng)},
  };
  for (const auto& k : cases)
    for (int mt : {0, 1}) {
      problem(8, mt);
      reference(k.ref);
      place(k.str);
      equivper();
      expect_alike(match::FIND_BEST, std::string(k.what) + ", mt " + std::to_string(mt));
    }
}

// Twelve vertices, four of them on the centre, the last group's least found
// set by set: the set of the four centre vertices has next to no norm, so
// its bounds lie far below the rest (near -1e24, its entries near 7), and
// the sets near the least bound are that set alone. The least is found by
// the second take, of every set whose least bound is up to that entry.
TEST_F(Bounds, CentredVerticesLeastBySetsNeedsTheSecondTake) {
  Pts ref = random_points(4, rng);
  for (int i = 0; i < 4; ++i) ref.push_back({-ref[i][0], -ref[i][1], -ref[i][2]});
  ref.insert(ref.begin(), 4, Pt{0, 0, 0});
  problem(12, 1);
  reference(ref);
  Pts str = jitter(ref, 0.05, rng);
  std::shuffle(str.begin(), str.end(), rng);
  structure(str, {0.01, 0, 0});
  expect_alike(match::FIND_BEST, "12, four vertices on the centre");
}

// The least of a set's 24 bounds is NaN when one of them is NaN, also when
// the NaN comes first. Vertex 1 far out, paired in the first six orders with
// the one structure point off the origin (its squares overflow: the bound
// NaN), in the other orders with a point on the origin (a number).
TEST_F(Bounds, SetLeastKeepsANaNBoundThatComesFirst) {
  problem(4, 0);
  match::Workspace& ws = match::workspace();
  const double pw[5][4] = {{}, {0, 1e160, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, -1, 0, 0}};
  const double q[5][4] = {{}, {0, 1, 1, 1}, {}, {}, {}};
  std::memcpy(ws.pw, pw, sizeof pw);
  for (lanes::Kernel k : kernels()) {
    match::use_kernel(k);
    match::cross_terms(ws, q);
    match::BoundTable b(ws, q, false);
    const match::BoundTable::Orders& o = b.orders(0b11110);
    ASSERT_TRUE(std::isnan(o.lb[0])) << name(k);
    ASSERT_FALSE(std::isnan(o.lb[23])) << name(k);
    EXPECT_TRUE(std::isnan(o.least)) << name(k) << ": " << o.least;
  }
}

// Every point of the structure at one place: entries that stop the Jacobi
// iteration. The run stops as the whole fill stops it.
TEST_F(Bounds, CoincidentStructureStopsAsTheWholeFill) {
  for (int nl : {4, 8, 12}) {
    problem(nl, 0);
    reference(random_points(nl, rng));
    structure(Pts(nl, Pt{0.5, -0.25, 1}));
    match::use_kernel(lanes::SCALAR);
    const Searched whole = run(match::FIND_BEST, match::WHOLE, nullptr, "");
    EXPECT_EQ(whole.stop, "* ERROR * Jacobi diagonalization did not converge");
    for (lanes::Kernel k : kernels()) {
      match::use_kernel(k);
      EXPECT_EQ(run(match::FIND_BEST, match::ON_DEMAND, &whole, "").stop, whole.stop) << nl << ", " << name(k);
    }
  }
}

}  // namespace
}  // namespace korva
