// The whole bound-table fill and the searches give the same bits on every
// lane kernel and every thread count as the scalar kernel on one thread:
// each table entry of distinct vertices, the group minima and the level-0
// bound, the measure, the best matching, the fitted copy, the symmetry
// permutations, and the Jacobi stop.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernels.h"
#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "shapes.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva {
namespace {

using namespace shapes;

// Each supported kernel with 1, 3 and every thread; the first is the scalar
// kernel on one thread, which the others are held to.
struct Setting {
  lanes::Kernel kernel;
  int threads;
  std::string what() const { return std::string(name(kernel)) + ", " + std::to_string(threads) + " threads"; }
};

std::vector<Setting> settings() {
  std::set<int> counts = {1, std::min(3, workers::cpus()), workers::cpus()};
  std::vector<Setting> s;
  for (lanes::Kernel k : kernels())
    for (int t : counts) s.push_back({k, t});
  return s;
}

class Fill : public ::testing::Test {
 protected:
  std::mt19937 rng{4242};

  void use(const Setting& s) {
    workers::limit(s.threads);
    match::use_kernel(s.kernel);
  }
  void TearDown() override {
    workers::shutdown();
    workers::limit(0);
    match::use_kernel(lanes::best());
  }
};

// What the whole fill of slot 1 against qn leaves: the entries of distinct
// vertices in table order, then MU[1..groups] and D2MN[0].
std::vector<std::uint64_t> fill_of(bool reduce) {
  const Cominfo& c = cominfo;
  const int n = c.mef;
  match::Workspace& ws = match::workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[1][i][a];
  match::use_table(match::WHOLE);
  match::cross_terms(ws, c.qn);
  match::BoundTable t(ws, c.qn, reduce);
  match::use_table(match::ON_DEMAND);
  std::vector<std::uint64_t> out;
  for (int g = 1; g <= n / 4; ++g)
    for (int i1 = 1; i1 <= n; ++i1)
      for (int i2 = 1; i2 <= n; ++i2)
        for (int i3 = 1; i3 <= n; ++i3)
          for (int i4 = 1; i4 <= n; ++i4) {
            if (i2 == i1 || i3 == i1 || i3 == i2 || i4 == i1 || i4 == i2 || i4 == i3) continue;
            out.push_back(bits(t.made_row(g, i1, i2, i3)->ex[i4 - 1]));
          }
  for (int g = 1; g <= n / 4; ++g) out.push_back(bits(ws.MU[g]));
  out.push_back(bits(ws.D2MN[0]));
  return out;
}

// The first entry where two fills differ, named.
std::string difference(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b, int n) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  const std::size_t entries = a.size() - std::size_t(n / 4) - 1;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) {
      const std::string at = k < entries        ? "entry " + std::to_string(k) + " of distinct vertices"
                             : k + 1 < a.size() ? "MU[" + std::to_string(k - entries + 1) + "]"
                                                : "D2MN[0]";
      return at + ": " + std::to_string(std::bit_cast<double>(a[k])) + " against " +
             std::to_string(std::bit_cast<double>(b[k]));
    }
  return "";
}

TEST_F(Fill, TableMinimaAndBoundSameOnEveryKernelAndThreadCount) {
  const struct {
    const char* what;
    int nl, mt;
    bool near;  // a distorted copy of the reference rather than random points
  } cases[] = {
      {"6 random points", 6, 0, false},
      {"6 points with a centre", 6, 1, true},
      {"8 random points", 8, 1, false},
      {"8 near the reference", 8, 0, true},
      {"12 random points", 12, 1, false},
      {"12 near the reference", 12, 0, true},
      {"16 random points (four groups)", 16, 0, false},
  };
  for (const auto& k : cases) {
    problem(k.nl, k.mt);
    const Pts ref = random_points(k.nl, rng);
    reference(ref, {0.05, -0.1, 0.02});
    Pts s = k.near ? jitter(ref, 0.2, rng) : random_points(k.nl, rng);
    std::shuffle(s.begin(), s.end(), rng);
    structure(s, {0.1, 0.05, -0.05});
    for (bool reduce : {true, false}) {
      const std::vector<Setting> all = settings();
      use(all[0]);
      const std::vector<std::uint64_t> want = fill_of(reduce);
      for (std::size_t i = 1; i < all.size(); ++i) {
        use(all[i]);
        const std::string d = difference(fill_of(reduce), want, k.nl);
        EXPECT_EQ(d, "") << k.what << (reduce ? "" : ", not reduced") << ", " << all[i].what();
      }
    }
  }
}

// The measure, the best matching, the fitted copy and its labels, bit for bit.
TEST_F(Fill, MeasureMatchingAndFittedCopySameOnEveryKernelAndThreadCount) {
  struct Got {
    std::uint64_t measure;
    std::vector<int> matching;
    std::vector<std::uint64_t> fit;
    std::vector<std::string> labels;
  };
  auto measure = [] {
    Cominfo& c = cominfo;
    Got g;
    g.measure = bits(csm(0));
    for (int j = 1; j <= c.mef; ++j) g.matching.push_back(match::workspace().IPF[j]);
    for (int j = 1; j <= c.m; ++j) {
      for (int a = 1; a <= 3; ++a) g.fit.push_back(bits(c.pf[j][a]));
      g.labels.push_back(c.ef[j].str());
    }
    return g;
  };
  const struct {
    const char* what;
    Pts ref;
    int mt;
    bool symmetries;
  } cases[] = {
      {"6, random reference", random_points(6, rng), 1, false},
      {"8, cube", cube(), 1, true},
      {"12, icosahedron", icosahedron(), 0, true},
      {"12, random reference", random_points(12, rng), 1, false},
  };
  for (const auto& k : cases) {
    const int nl = int(k.ref.size());
    problem(nl, k.mt);
    reference(k.ref);
    if (k.symmetries) equivper();
    Pts s = jitter(k.ref, 0.15, rng);
    std::shuffle(s.begin(), s.end(), rng);
    structure(s, {0.02, -0.03, 0.01});
    cominfo.iout = true;
    const std::vector<Setting> all = settings();
    use(all[0]);
    const Got want = measure();
    for (std::size_t i = 1; i < all.size(); ++i) {
      use(all[i]);
      const Got got = measure();
      EXPECT_EQ(got.measure, want.measure) << k.what << ", " << all[i].what();
      EXPECT_EQ(got.matching, want.matching) << k.what << ", " << all[i].what();
      EXPECT_EQ(got.fit, want.fit) << k.what << ", " << all[i].what();
      EXPECT_EQ(got.labels, want.labels) << k.what << ", " << all[i].what();
    }
  }
}

// Twelve coincident points: the fill meets the Jacobi stop in many blocks at
// once, on several threads; the run stops once, with one message.
TEST_F(Fill, JacobiStopInsideAThreadedFillIsShownOnce) {
  problem(12, 0);
  reference(random_points(12, rng));
  structure(Pts(12, Pt{0.5, -0.25, 1}));
  for (const Setting& s : settings()) {
    use(s);
    testing::internal::CaptureStderr();
    Exit got{-1, "no stop"};
    try {
      csm(0);
    } catch (const Exit& e) {
      got = e;
    }
    EXPECT_EQ(got.status, 1) << s.what();
    EXPECT_EQ(got.message, "* ERROR * Jacobi diagonalization did not converge") << s.what();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR * Jacobi diagonalization did not converge\n")
        << s.what();
  }
}

// The symmetry search fills the table of a reference against itself.
TEST_F(Fill, SymmetryPermutationsSameOnEveryKernelAndThreadCount) {
  const struct {
    const char* what;
    Pts points;
    int count;
  } cases[] = {
      {"icosahedron", icosahedron(), 120},
      {"dodecagon", polygon(12), 24},
      {"cube", cube(), 48},
  };
  for (const auto& k : cases) {
    problem(int(k.points.size()), 1);
    reference(k.points);
    const std::vector<Setting> all = settings();
    use(all[0]);
    equivper();
    ASSERT_EQ(cominfo.npe[1], k.count) << k.what;
    const auto want = stored_permutations();
    for (std::size_t i = 1; i < all.size(); ++i) {
      use(all[i]);
      equivper();
      EXPECT_EQ(stored_permutations(), want) << k.what << ", " << all[i].what();
    }
  }
}

}  // namespace
}  // namespace korva
