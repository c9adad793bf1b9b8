/*
 * These tests drive the measure search and the symmetry enumeration through the shared `cominfo`
 * state. Each case calls `problem`, then `reference`, optionally `equivper`, then `structure`, and
 * only then `csm` or a brute-force check. The tests cover several kinds of input: exact moved
 * copies, flat structures, shapes whose search is compared with brute force, and published values.
 * They also cover fixed permutations, ties, failures that throw `Exit` with a status, and a
 * limited address space. The `Equivper` tests compare the stored permutations with every
 * permutation whose `score` reaches `m*m`.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fit.h"
#include "measure/measure.h"
#include "shapes.h"
#include "state/failure.h"
#include "state/textio.h"
#include "testutil.h"

namespace korva {
namespace {

using namespace shapes;

// The structure: reference vertices renumbered (structure point j is vertex
// order[j-1]), rotated or reflected, scaled and translated.
Pts transformed(const Pts& ref, const std::vector<int>& order, bool reflect, Pt* centre) {
  // One fixed rotation, scale 1.7 and shift are used for every call. With `reflect`, z is negated
  // before rotating, which makes the map improper.
  const auto R = rotation(0.4, 1.3, -2.2);
  const double f = 1.7;
  const Pt shift = {3.0, -1.5, 0.25};
  auto move = [&](Pt x) {
    if (reflect) x[2] = -x[2];
    x = turn(R, x);
    for (int a = 0; a < 3; ++a) x[a] = f * x[a] + shift[a];
    return x;
  };
  Pts s;
  // `order` holds 1-based vertex numbers. For example, with order {4, 1, ...} structure point 1 is
  // reference vertex 4.
  for (int j : order) s.push_back(move(ref[j - 1]));
  // The centre goes through the same map as the vertices, so it keeps its place relative to them.
  if (centre) *centre = move(*centre);
  return s;
}

TEST(Csm, MovedAndRenumberedReferenceFitsExactly) {
  std::mt19937 rng(11);
  for (int mt : {0, 1}) {
    for (bool reflect : {false, true}) {
      const int nl = 7;
      problem(nl, mt);
      const Pts ref = random_points(nl, rng);
      reference(ref, {0.1, -0.2, 0.05});
      equivper();
      // Random points have only the identity as a symmetry, so the renumbering must be found by
      // the search, not by the symmetry skip.
      ASSERT_EQ(cominfo.npe[1], 1);
      const std::vector<int> order = {4, 1, 7, 3, 6, 2, 5};
      Pt centre = {0.1, -0.2, 0.05};
      structure(transformed(ref, order, reflect, &centre), centre);
      cominfo.iout = true;
      EXPECT_NEAR(csm(0), 0, 1e-9) << "mt " << mt << " reflect " << reflect;
      // `cominfo.m` counts the centre as well when `mt` is 1. That is why the label check stops at
      // `nl` and the last point is checked for "M".
      for (int j = 1; j <= cominfo.m; ++j) {
        for (int a = 1; a <= 3; ++a) EXPECT_NEAR(cominfo.pf[j][a], cominfo.q0[j][a], 1e-9) << "point " << j;
        if (j <= nl) {
          // Structure point j came from reference vertex `order[j-1]`, so its fitted label must be
          // that vertex's.
          EXPECT_EQ(cominfo.ef[j], cominfo.ep[order[j - 1]]) << "point " << j;
        }
      }
      if (mt == 1) {
        EXPECT_EQ(cominfo.ef[cominfo.m], "M");
      }
    }
  }
}

TEST(Csm, SymmetricReferenceMovedFitsExactly) {
  problem(6, 1);
  reference(octahedron());
  equivper();
  Pt centre = {0, 0, 0};
  // The octahedron has many exact matchings here, so only the fitted coordinates are checked, not
  // the labels.
  structure(transformed(octahedron(), {6, 3, 1, 5, 2, 4}, true, &centre), centre);
  cominfo.iout = true;
  EXPECT_NEAR(csm(0), 0, 1e-9);
  for (int j = 1; j <= 7; ++j)
    for (int a = 1; a <= 3; ++a) EXPECT_NEAR(cominfo.pf[j][a], cominfo.q0[j][a], 1e-9);
}

// The closest reference copy of collinear and planar structures: a true
// scaled copy reaching the least residual, and where it is unique the copy
// itself (both checked in the normalised frame).
TEST(Csm, ClosestCopyOfFlatStructures) {
  std::mt19937 rng(17);
  const Pts line = {{-1.3, 0, 0}, {-0.4, 0, 0}, {0.2, 0, 0}, {0.9, 0, 0}, {1.7, 0, 0}, {-0.6, 0, 0}};
  const Pts plane = {{1, 0, 0}, {0.2, 1.1, 0}, {-0.9, 0.4, 0}, {-0.5, -1, 0}, {0.6, -0.7, 0}, {1.3, 0.8, 0}};
  Pts puckered = plane, plane_to_rounding = plane;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    // The ±0.01 alternation lifts the points off the plane, so their mirror image is a different
    // copy and the best copy becomes unique. The ±1e-12 case must still behave as flat.
    puckered[i][2] = i % 2 ? 0.01 : -0.01;
    plane_to_rounding[i][2] = i % 2 ? 1e-12 : -1e-12;
  }
  const Pts general = random_points(6, rng);
  struct {
    const char* name;
    int mt;
    Pts ref, s;
    Pt centre;    // of the structure, before it is moved
    bool unique;  // one best copy (a flat structure has its mirror image as well)
  } cases[] = {
      {"six collinear points against the octahedron", 0, octahedron(), line, {}, false},
      {"collinear with its centre against the octahedron", 1, octahedron(), line, {0.35, 0, 0}, false},
      {"collinear against a general reference", 1, general, line, {0.1, 0, 0}, false},
      {"planar against a general reference", 0, general, plane, {}, false},
      {"planar to 1e-12 against a general reference", 0, general, plane_to_rounding, {}, false},
      {"puckered against a general reference", 0, general, puckered, {}, true},
      {"general structure against the square with centre", 1, polygon(4), random_points(4, rng), {0.1, 0.2, -0.1}, true},
      {"three points", 0, polygon(3), {{-0.8, -0.5, -0.7}, {-0.6, 0.5, 0.6}, {0, 0.2, 0.1}}, {}, true},
  };
  for (const auto& k : cases) {
    const int nl = int(k.ref.size());
    problem(nl, k.mt);
    reference(k.ref);
    equivper();
    std::vector<int> order(nl);
    // The identity order leaves the numbering alone; `transformed` is used only to move and scale
    // the points.
    std::iota(order.begin(), order.end(), 1);
    Pt centre = k.centre;
    structure(transformed(k.s, order, false, &centre), centre);
    cominfo.iout = true;
    csm(0);
    const Cominfo& c = cominfo;
    // The array is sized `MAXP + 1` by 4 so that it can be indexed from 1 like `pf`.
    double C[MAXP + 1][4] = {};
    for (int l = 1; l <= c.m; ++l)
      for (int a = 1; a <= 3; ++a) C[l][a] = (c.pf[l][a] - c.cmq[a]) * c.fnor;
    expect_closest_copy(c.pw, c.qn, C, c.m, k.unique, k.name);
  }
}

// The generator takes the engine so that random families can use it. Fixed shapes ignore it.
struct Family {
  const char* name;
  Pts (*make)(std::mt19937&);
};

Pts f_linear(std::mt19937&) { return {{0, 0, 1}, {0, 0, -1}}; }
Pts f_triangle(std::mt19937&) { return polygon(3); }
Pts f_tetrahedron(std::mt19937&) { return tetrahedron(); }
Pts f_square(std::mt19937&) { return polygon(4); }
Pts f_bipyramid(std::mt19937&) { return trigonal_bipyramid(); }
Pts f_octahedron(std::mt19937&) { return octahedron(); }
Pts f_prism(std::mt19937&) { return trigonal_prism(); }
Pts f_pentagonal(std::mt19937&) { return pentagonal_bipyramid(); }
Pts f_cube(std::mt19937&) { return cube(); }
Pts f_random5(std::mt19937& r) { return random_points(5, r); }
Pts f_random8(std::mt19937& r) { return random_points(8, r); }

// The branch-and-bound finds the least measure over all matchings, with and
// without the symmetry skip, with and without a central atom.
TEST(Csm, SearchEqualsBruteForce) {
  const Family families[] = {
      {"linear", f_linear},         {"triangle", f_triangle},         {"tetrahedron", f_tetrahedron},
      {"square", f_square},         {"trigonal bipyramid", f_bipyramid}, {"octahedron", f_octahedron},
      {"trigonal prism", f_prism},  {"pentagonal bipyramid", f_pentagonal}, {"cube", f_cube},
      {"random 5", f_random5},      {"random 8", f_random8},
  };
  std::mt19937 rng(2024);
  for (const Family& fam : families) {
    for (int mt : {0, 1}) {
      for (bool sym : {false, true}) {
        for (int trial = 0; trial < 3; ++trial) {
          const Pts ref = fam.make(rng);
          const int nl = int(ref.size());
          problem(nl, mt);
          reference(ref);
          // Calling `equivper` or not runs the same search with and without the symmetry skip.
          if (sym) equivper();
          // A distorted copy of the reference, or of another shape, renumbered.
          Pts s = jitter(trial == 2 ? random_points(nl, rng) : ref, 0.35, rng);
          // Shuffling renumbers the points, so the identity matching is generally not the answer.
          std::shuffle(s.begin(), s.end(), rng);
          structure(s, {0.05, -0.1, 0.08});
          // `brute_force_measure` runs after `structure`, on the same state that `csm` will
          // search.
          const double want = brute_force_measure();
          EXPECT_NEAR(csm(0), want, 1e-9) << fam.name << " mt " << mt << " sym " << sym << " trial " << trial;
        }
      }
    }
  }
}

TEST(Csm, KnownValues) {
  struct {
    const char* name;
    Pts (*shape)();
    Pts (*ref)();
    double value;
  } cases[] = {
      {"octahedron against trigonal prism", octahedron, trigonal_prism, 16.737},
      {"trigonal prism against octahedron", trigonal_prism, octahedron, 16.737},
      {"square against tetrahedron", [] { return polygon(4); }, tetrahedron, 33.333},
  };
  for (const auto& k : cases) {
    for (int mt : {0, 1}) {
      const Pts ref = k.ref(), s = k.shape();
      problem(int(ref.size()), mt);
      reference(ref);
      equivper();
      structure(s, {0, 0, 0});
      const double v = csm(0);
      EXPECT_NEAR(v, k.value, 5e-4) << k.name << " mt " << mt;
    }
  }
}

// Equivalent matchings score alike to rounding; the first one in search
// order (here the identity) stays the best.
TEST(Csm, TiesKeepTheFirstMatching) {
  for (bool sym : {false, true}) {
    problem(8, 0);
    reference(cube());
    if (sym) equivper();
    Pt centre = {0, 0, 0};
    // Every one of the cube's symmetric matchings fits exactly. The label check requires `ef[j] ==
    // ep[j]`, so the identity, which is reached first, must be the one kept.
    structure(transformed(cube(), {1, 2, 3, 4, 5, 6, 7, 8}, false, &centre));
    cominfo.iout = true;
    EXPECT_NEAR(csm(0), 0, 1e-9);
    for (int j = 1; j <= 8; ++j) EXPECT_EQ(cominfo.ef[j], cominfo.ep[j]) << "sym " << sym << " point " << j;
  }
}

TEST(Csm, FixedPermutationIsEvaluatedUnlessSearchIsForced) {
  std::mt19937 rng(5);
  problem(6, 1);
  reference(octahedron());
  equivper();
  structure(jitter(octahedron(), 0.3, rng), {0.02, 0, 0});
  cominfo.ifixp = true;
  // Index 0 is unused, since `fixp` is 1-based; the permutation is 3, 1, 2, 6, 5, 4.
  const int fixp[] = {0, 3, 1, 2, 6, 5, 4};
  for (int j = 1; j <= 6; ++j) cominfo.fixp[j] = fixp[j];
  const std::vector<int> perm(fixp + 1, fixp + 7);
  cominfo.iout = true;
  const double fixed = csm(0);
  for (int i = 1; i <= 7; ++i)
    for (int a = 1; a <= 3; ++a) cominfo.pw[i][a] = cominfo.p0[1][i][a];
  // With the centre, m = 7 and m² = 49, so the measure is (1 − score/49)·100. A score of 49 gives
  // 0; a score of 0 gives 100.
  EXPECT_NEAR(fixed, (1 - score(perm, cominfo.qn) / 49) * 100, 1e-12);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(cominfo.ef[j], cominfo.ep[fixp[j]]);
  const double best = brute_force_measure();
  // The fixed permutation must be worse than the optimum by more than 1. That way the exact match
  // from `csm(-1)` proves that a search ran despite `ifixp`.
  EXPECT_GT(fixed, best + 1);
  EXPECT_NEAR(csm(-1), best, 1e-9);
}

TEST(Csm, WithoutIoutTheFittedCopyIsLeftAlone) {
  problem(4, 0);
  reference(tetrahedron());
  structure(polygon(4));
  // The sentinel values show whether `csm` writes `pf` or `ef` when `iout` is off.
  cominfo.pf[1][1] = 42;
  cominfo.ef[1] = "zz";
  csm(0);
  EXPECT_EQ(cominfo.pf[1][1], 42);
  EXPECT_EQ(cominfo.ef[1], "zz");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(cominfo.pw[i][1], cominfo.p0[1][i][1]);
}

// All vertices at one spot, the central atom elsewhere: every matching
// scores 0, and the first one stands.
TEST(Csm, AllMatchingsScoringZeroGiveOneHundred) {
  problem(6, 1);
  reference(octahedron());
  equivper();
  // The six vertices coincide at the origin and the centre sits at (1, 0, 0). This gives the case
  // where every matching scores 0 and the measure is 100.
  structure(Pts(6, Pt{0, 0, 0}), {1, 0, 0});
  cominfo.iout = true;
  EXPECT_NEAR(csm(0), 100, 1e-12);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(cominfo.ef[j], cominfo.ep[j]);
}

TEST(Csm, CoincidentPointsStopTheRun) {
  std::mt19937 rng(3);
  problem(5, 0);
  reference(random_points(5, rng));
  structure(Pts(5, Pt{1, 1, 1}));
  // The run must end by throwing `Exit` with status 1. Stderr must hold exactly the expected
  // message.
  testing::internal::CaptureStderr();
  try {
    csm(0);
    ADD_FAILURE() << "no stop";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR * Jacobi diagonalization did not converge\n");
}

// The largest problem: the whole bound table would take about 1.56 GB and
// 175,548,600 singular-value sums. Same numbering, so that the first
// matching reached is the exact fit and everything else is pruned.
// ("Large" tests are left out of the sanitizer run.)
TEST(Csm, LargeSixtyVerticesSearch) {
  std::mt19937 rng(60);
  problem(60, 1);
  const Pts ref = random_points(60, rng);
  reference(ref);
  std::vector<int> order(60);
  std::iota(order.begin(), order.end(), 1);
  Pt centre = {0, 0, 0};
  structure(transformed(ref, order, true, &centre), centre);
  cominfo.iout = true;
  // `ifixp` is set with no permutation stored, to show that `csm(-1)` still searches.
  cominfo.ifixp = true;  // csm(-1) searches anyway
  EXPECT_NEAR(csm(-1), 0, 1e-9);
  // Index 61 is the centre: it is checked for coordinates but has no label check.
  for (int j = 1; j <= 61; ++j) {
    if (j <= 60) {
      EXPECT_EQ(cominfo.ef[j], cominfo.ep[j]) << "point " << j;
    }
    for (int a = 1; a <= 3; ++a) EXPECT_NEAR(cominfo.pf[j][a], cominfo.q0[j][a], 1e-9) << "point " << j;
  }
}

// Runs csm(0) with room for 16 MB more of address space than the process
// has, and exits with the run's status.
// (A sanitizer build needs far more address space: a "Large" test.)
void csm_in_sixteen_more_megabytes() {
  // The first field of /proc/self/statm is the process size in pages.
  long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  // Status 3 marks a failure to read the size, which stays distinct from the status 2 the death
  // test expects.
  if (!f || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(3);
  std::fclose(f);
  rlimit lim;
  // The current size in bytes plus 16 MiB (16 << 20) becomes both the soft and the hard limit, so
  // the limit cannot be raised again.
  lim.rlim_cur = lim.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(16) << 20);
  setrlimit(RLIMIT_AS, &lim);
  try {
    csm(0);
  } catch (const Exit& e) {
    // `_Exit` passes the run's status straight to the parent without running destructors or
    // `atexit` handlers.
    std::_Exit(e.status);
  }
  std::_Exit(0);
}

// Sixty vertices: the table's index of rows alone takes 26 MB.
TEST(CsmDeathTest, LargeFailedTableReservationEndsTheRun) {
  problem(60, 0);
  std::mt19937 rng(1);
  reference(random_points(60, rng));
  structure(random_points(60, rng));
  // The child must exit with status 2 and print something matching "out of memory".
  EXPECT_EXIT(csm_in_sixteen_more_megabytes(), testing::ExitedWithCode(2), "out of memory");
}

// ---------------------------------------------------------------------------

// Every permutation that an orthogonal map realises, by brute force.
std::set<std::vector<int>> brute_force_symmetries() {
  const Cominfo& c = cominfo;
  // Only permutations whose `score` reaches `m*m`, less 1e-8 for rounding, count as realised by an
  // orthogonal map.
  const double T = double(c.m * c.m) - 1e-8;
  std::vector<int> perm(c.mef);
  std::iota(perm.begin(), perm.end(), 1);
  std::set<std::vector<int>> out;
  // Starting from the sorted identity, `next_permutation` visits all `mef`! orderings exactly
  // once.
  do
    if (score(perm, c.pw) > T) out.insert(perm);
  while (std::next_permutation(perm.begin(), perm.end()));
  return out;
}

TEST(Equivper, SymmetryPermutationCounts) {
  struct {
    const char* name;
    Pts points;
    int count;
    bool brute;
  } cases[] = {
      {"linear", {{0, 0, 1}, {0, 0, -1}}, 2, true},
      {"triangle", polygon(3), 6, true},
      {"square", polygon(4), 8, true},
      {"pentagon", polygon(5), 10, true},
      {"hexagon", polygon(6), 12, true},
      {"octagon", polygon(8), 16, true},
      {"tetrahedron", tetrahedron(), 24, true},
      {"octahedron", octahedron(), 48, true},
      // Symmetric only to three decimals: only the symmetries fixing vertex 1.
      {"octahedron, vertex 1 moved out by 0.001", {{1.001, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}, 8, true},
      {"trigonal prism", trigonal_prism(), 12, true},
      {"cube", cube(), 48, true},
      {"icosahedron", icosahedron(), 120, false},
      {"dodecagon", polygon(12), 24, false},
      {"no symmetry", {{1, 0.1, 0}, {-0.7, 0.9, 0.2}, {0.1, -1.2, 0.4}, {0.3, 0.2, -0.9}, {-0.1, 0.05, 0.8}}, 1, true},
  };
  for (const auto& k : cases) {
    for (int mt : {0, 1}) {
      const int nl = int(k.points.size());
      problem(nl, mt);
      reference(k.points);
      equivper();
      // `npe[1]` must equal the symmetry-group order of the shape.
      EXPECT_EQ(cominfo.npe[1], k.count) << k.name << " mt " << mt;
      const auto got = stored_permutations();
      ASSERT_FALSE(got.empty());
      std::vector<int> id(nl);
      std::iota(id.begin(), id.end(), 1);
      // The identity must come first and the list must be in sorted order.
      EXPECT_EQ(got[0], id) << k.name;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << k.name;
      if (k.brute) {
        const auto want = brute_force_symmetries();
        EXPECT_EQ(std::set<std::vector<int>>(got.begin(), got.end()), want) << k.name << " mt " << mt;
      }
      // `equivper` must leave the first column of `pw` equal to that of `p0[1]`.
      for (int i = 1; i <= cominfo.m; ++i) EXPECT_EQ(cominfo.pw[i][1], cominfo.p0[1][i][1]);
    }
  }
}

TEST(Equivper, TestModeReportsNonEquivalentPermutations) {
  TempDir dir;
  struct {
    Pts points;
    const char* value;
  } cases[] = {{octahedron(), "15."}, {cube(), "840."}};
  for (const auto& k : cases) {
    problem(int(k.points.size()), 1);
    reference(k.points);
    // With `iwap` set to 2, `equivper` writes its count of non-equivalent permutations to unit 60,
    // which is opened just before.
    cominfo.iwap = 2;
    open_new(60, dir.path("t.tst"));
    equivper();
    close_unit(60);
    std::string field(19, ' ');
    // The value is right-aligned in 19 columns: "15." gets 16 leading spaces.
    field.replace(19 - std::string(k.value).size(), std::string::npos, k.value);
    EXPECT_EQ(read_file(dir.path("t.tst")), "\n  Non-equivalent permutations" + field + "\n\n");
  }
}

TEST(Equivper, CoincidentVerticesGiveTooManyPermutations) {
  // Four vertices at each pole: 4! * 4! * 2 permutations qualify.
  Pts p(4, Pt{0, 0, 1});
  // Each pole holds four coincident vertices, so 4!·4!·2 = 1152 permutations qualify.
  p.insert(p.end(), 4, Pt{0, 0, -1});
  problem(8, 0);
  reference(p);
  testing::internal::CaptureStderr();
  try {
    equivper();
    ADD_FAILURE() << "no stop";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // The exact captured text is expected, prefix included.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR ** ERROR * Too many equivalent permutations\n");
}

}  // namespace
}  // namespace korva
