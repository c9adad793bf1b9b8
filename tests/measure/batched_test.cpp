// The batched search (complete matchings queued and taken in batches by the
// lane kernels, the last four vertices bounded at once) against the
// node-by-node search with the scalar routine: on every kernel the CPU has,
// the same measure, best matching, fitted copy and labels bit for bit, the
// same symmetry permutations, the same stops with the same messages, and
// whole runs of the program writing the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "kernels.h"
#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "shapes.h"
#include "state/failure.h"
#include "state/workers.h"
#include "testutil.h"

namespace korva {
namespace {

using namespace shapes;

// What a measure or a symmetry search leaves: the message of its stop, or
// its results.
struct Outcome {
  std::string stop;
  std::uint64_t value = 0;                // the measure, or the best score
  std::vector<int> matching;              // IPF
  std::vector<std::uint64_t> fit;         // the fitted copy
  std::vector<std::string> labels;        // its labels
  std::vector<std::vector<int>> perms;    // symmetry permutations
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.stop.empty()) return os << "stop \"" << o.stop << "\"";
  os << "value " << std::bit_cast<double>(o.value) << ", matching";
  for (int v : o.matching) os << ' ' << v;
  return os << ", " << o.perms.size() << " permutations";
}

// Runs `f` with stops caught (their messages kept, not shown).
template <class F>
Outcome caught(F f) {
  MessagesDeferred quiet;
  Outcome o;
  try {
    f(o);
  } catch (const Exit& e) {
    o = Outcome{};
    o.stop = e.message;
  }
  return o;
}

// csm(0) of qn against slot idw, through measure_slot with the fitted copy.
// The best matching is cleared first, so that a search that takes no
// matching shows.
Outcome measure(int idw) {
  return caught([idw](Outcome& o) {
    const Cominfo& c = cominfo;
    double pf[MAXP + 1][4] = {};
    Label ef[MAXP + 1];
    std::fill(std::begin(match::workspace().IPF), std::end(match::workspace().IPF), 0);
    o.value = bits(match::measure_slot(idw, 0, c.qn, c.cmq, c.fnor, c.fixp, pf, ef));
    for (int j = 1; j <= c.mef; ++j) {
      o.matching.push_back(match::workspace().IPF[j]);
      o.labels.push_back(ef[j].str());
    }
    for (int l = 1; l <= c.m; ++l)
      for (int a = 1; a <= 3; ++a) o.fit.push_back(bits(pf[l][a]));
  });
}

// Two outcomes as one, to compare searches that run one after the other.
Outcome joined(Outcome a, const Outcome& b) {
  a.stop += "|" + b.stop;
  a.fit.push_back(a.value);
  a.value = b.value;
  a.matching.insert(a.matching.end(), b.matching.begin(), b.matching.end());
  a.fit.insert(a.fit.end(), b.fit.begin(), b.fit.end());
  a.labels.insert(a.labels.end(), b.labels.begin(), b.labels.end());
  return a;
}

Outcome symmetries() {
  return caught([](Outcome& o) {
    equivper();
    o.perms = stored_permutations();
  });
}

class Batched : public ::testing::Test {
 protected:
  std::mt19937 rng{1313};

  void TearDown() override {
    match::use_traversal(match::BATCHED);
    match::use_kernel(lanes::best());
    workers::shutdown();
    workers::limit(0);
  }

  // The node-by-node search with the scalar routine gives the outcome the
  // batched search must give on every kernel.
  template <class F>
  void expect_alike(F run, const std::string& what) {
    match::use_traversal(match::NODE_BY_NODE);
    match::use_kernel(lanes::SCALAR);
    const Outcome want = run();
    match::use_traversal(match::BATCHED);
    for (lanes::Kernel k : kernels()) {
      match::use_kernel(k);
      EXPECT_EQ(run(), want) << what << ", " << name(k);
    }
  }

  // The structure: points p renumbered at random, turned, reflected or
  // not, scaled and moved, with a centre when the problem has one.
  void place_structure(Pts p, bool shuffle = true) {
    if (shuffle) std::shuffle(p.begin(), p.end(), rng);
    const auto R = rotation(0.7, -1.1, 2.3);
    for (Pt& x : p) {
      x[2] = -x[2];
      x = turn(R, x);
      for (double& v : x) v = 1.9 * v + 4;
    }
    structure(p, {4.02, 3.99, 4.01});
  }
};

// A square antiprism with unit circumradius.
Pts square_antiprism() {
  Pts p;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 4; ++i) p.push_back({std::cos(pi * i / 2), std::sin(pi * i / 2), 0.6});
  for (int i = 0; i < 4; ++i) p.push_back({std::cos(pi * (i + 0.5) / 2), std::sin(pi * (i + 0.5) / 2), -0.6});
  return p;
}

// The sizes of the fill tests: random references against distorted and
// against unrelated structures (many complete matchings, many improvements,
// past the refresh at 1000).
TEST_F(Batched, MeasuresOnTheFillSizes) {
  for (int nl : {6, 8, 12, 16})
    for (int mt : {0, 1}) {
      problem(nl, mt);
      const Pts ref = random_points(nl, rng);
      reference(ref, {0.03, -0.02, 0.01});
      // At 16 vertices only near copies in the same numbering: the search of
      // anything else has no practical bound.
      place_structure(jitter(ref, nl == 16 ? 0.05 : 0.2, rng), nl != 16);
      expect_alike([] { return measure(1); }, std::to_string(nl) + " near the reference, mt " + std::to_string(mt));
      if (nl == 16) continue;
      place_structure(random_points(nl, rng));
      expect_alike([] { return measure(1); }, std::to_string(nl) + " random, mt " + std::to_string(mt));
    }
}

// Symmetric references with their permutations: exact copies (every
// equivalent matching ties), distorted copies, and planar structures.
TEST_F(Batched, SymmetricReferencesTiesAndPlanarSets) {
  const struct {
    const char* what;
    Pts ref;
  } refs[] = {
      {"octahedron", octahedron()},   {"trigonal prism", trigonal_prism()}, {"cube", cube()},
      {"square antiprism", square_antiprism()}, {"hexagon", polygon(6)}, {"octagon", polygon(8)},
      {"icosahedron", icosahedron()}, {"dodecagon", polygon(12)},
  };
  for (const auto& r : refs)
    for (int mt : {0, 1}) {
      const int nl = int(r.ref.size());
      problem(nl, mt);
      reference(r.ref);
      equivper();
      const std::string what = std::string(r.what) + ", mt " + std::to_string(mt);
      place_structure(r.ref, false);
      expect_alike([] { return measure(1); }, what + ": the reference itself");
      place_structure(r.ref);
      expect_alike([] { return measure(1); }, what + ": the reference renumbered");
      place_structure(jitter(r.ref, 0.15, rng));
      expect_alike([] { return measure(1); }, what + ": distorted");
      place_structure(polygon(nl));
      expect_alike([] { return measure(1); }, what + ": a regular polygon");
      Pts flat = random_points(nl, rng);
      for (Pt& x : flat) x[2] = 0;
      place_structure(flat);
      expect_alike([] { return measure(1); }, what + ": a planar set");
    }
}

// Two references in one run, the structure far nearer the second: the
// search against the first improves often, the second fits at once; the
// workspace goes from one to the other.
TEST_F(Batched, StructureNearTheSecondReference) {
  const struct {
    const char* what;
    Pts first, second;
  } cases[] = {
      {"cube, then square antiprism", cube(), square_antiprism()},
      {"dodecagon, then icosahedron", polygon(12), icosahedron()},
      {"octahedron, then trigonal prism", octahedron(), trigonal_prism()},
  };
  for (const auto& k : cases) {
    problem(int(k.first.size()), 1);
    reference(k.first);
    equivper();
    cominfo.idw = 2;
    reference(k.second);
    equivper();
    place_structure(jitter(k.second, 0.05, rng));
    expect_alike([] { return joined(measure(1), measure(2)); }, k.what);
  }
}

// Fewer than four vertices (no group, no last four), exactly four (the last
// four from the start) and five to seven (the one group completes at the
// first, second or third of the last four levels).
TEST_F(Batched, FewVertices) {
  for (int nl = 2; nl <= 7; ++nl)
    for (int mt : {0, 1}) {
      problem(nl, mt);
      const Pts ref = nl == 2 ? Pts{{0, 0, 1}, {0, 0, -1}} : polygon(nl);
      reference(ref);
      equivper();
      place_structure(random_points(nl, rng));
      expect_alike([] { return measure(1); }, std::to_string(nl) + " against a polygon, mt " + std::to_string(mt));
      reference(random_points(nl, rng));
      cominfo.npe[1] = 0;
      place_structure(random_points(nl, rng));
      expect_alike([] { return measure(1); }, std::to_string(nl) + " random, mt " + std::to_string(mt));
    }
}

// Every matching scores 0 (the vertices at one spot, the centre elsewhere,
// against references whose centre is their centroid): no later matching
// beats the first, which stands as the best.
TEST_F(Batched, FirstMatchingStandsWhenEveryMatchingScoresZero) {
  const struct {
    const char* what;
    Pts ref;
    bool sym;
  } cases[] = {
      {"octahedron", octahedron(), true}, {"cube", cube(), false}, {"cube", cube(), true}};
  for (const auto& k : cases) {
    const int nl = int(k.ref.size());
    problem(nl, 1);
    reference(k.ref);
    if (k.sym) equivper();
    place_structure(Pts(nl, Pt{0, 0, 0}), false);
    std::vector<int> identity(nl);
    std::iota(identity.begin(), identity.end(), 1);
    const std::string what = std::string(k.what) + (k.sym ? " with" : " without") + " its symmetries";
    EXPECT_EQ(measure(1).matching, identity) << what;
    expect_alike([] { return measure(1); }, what);
  }
}

// Scores of matchings of qn against slot 1.
double slot_score(const std::vector<int>& perm) {
  Cominfo& c = cominfo;
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) c.pw[i][a] = c.p0[1][i][a];
  return score(perm, c.qn);
}

// The points p (the centre last when there is one) moved by one linear map
// so that their second moment about their centroid is the identity.
Pts isotropic(Pts p) {
  Pt mean{};
  for (const Pt& x : p)
    for (int a = 0; a < 3; ++a) mean[a] += x[a] / double(p.size());
  double M[3][3] = {};
  for (Pt& x : p)
    for (int a = 0; a < 3; ++a) {
      x[a] -= mean[a];
      for (int b = 0; b <= a; ++b) M[a][b] += x[a] * x[b];
    }
  // M = L L^T; the points become L^-1 x.
  double L[3][3] = {};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b <= a; ++b) {
      double v = M[a][b];
      for (int k = 0; k < b; ++k) v -= L[a][k] * L[b][k];
      L[a][b] = a == b ? std::sqrt(v) : v / L[b][b];
    }
  for (Pt& x : p)
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k < a; ++k) x[a] -= L[a][k] * x[k];
      x[a] /= L[a][a];
    }
  return p;
}

// The best matching beats the first one reached by just over the 1e-7 a
// later matching must beat the best by: reference vertices 1 and 2 close
// together, the structure the reference with the two exchanged. The first
// matching (the identity) is the best until the exchange, which must be
// taken, though its score is near the least that can be taken. The points
// are made isotropic, so that the three singular values of both cross
// matrices are near one another: the bound of a score by which a matching
// can go without its exact sum is then within about 1e-4 of the score,
// where for a general cross matrix it can be a thousandth of the score.
TEST_F(Batched, MatchingThatBeatsTheBestByJustOverTheMarginIsTaken) {
  for (int nl : {6, 8, 12})
    for (int mt : {0, 1}) {
      const std::string what = std::to_string(nl) + " vertices, mt " + std::to_string(mt);
      const Pts base = random_points(nl + mt, rng);
      std::vector<int> identity(nl), exchanged(nl);
      std::iota(identity.begin(), identity.end(), 1);
      exchanged = identity;
      std::swap(exchanged[0], exchanged[1]);
      // The gap between the two scores goes with the square of the
      // distance d of vertices 1 and 2: d scaled to bring it near 1.1e-7.
      double d = 1e-3, gap = 0;
      for (int step = 0; step < 4; ++step) {
        if (gap > 0) d *= std::sqrt(1.1e-7 / gap);
        Pts ref = base;
        for (int a = 0; a < 3; ++a) ref[1][a] = ref[0][a] + d * (a == 0 ? 0.6 : a == 1 ? -0.8 : 0);
        ref = isotropic(ref);
        const Pt centre = mt ? ref.back() : Pt{};
        ref.resize(nl);
        problem(nl, mt);
        reference(ref, centre);
        Pts s = ref;
        std::swap(s[0], s[1]);
        structure(s, centre);
        gap = slot_score(exchanged) - slot_score(identity);
      }
      ASSERT_GT(gap, 1.05e-7) << what;
      ASSERT_LT(gap, 1.2e-7) << what;
      EXPECT_EQ(measure(1).matching, exchanged) << what;
      expect_alike([] { return measure(1); }, what);
    }
}

// Symmetry permutations in the order they are found, and the stop when
// there are too many.
TEST_F(Batched, SymmetryPermutations) {
  Pts poles(4, Pt{0, 0, 1});
  poles.insert(poles.end(), 4, Pt{0, 0, -1});
  const struct {
    const char* what;
    Pts points;
  } cases[] = {
      {"linear", {{0, 0, 1}, {0, 0, -1}}},
      {"triangle", polygon(3)},
      {"tetrahedron", tetrahedron()},
      {"pentagon", polygon(5)},
      {"octahedron", octahedron()},
      {"octahedron, vertex 1 moved out by 0.001", {{1.001, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}},
      {"pentagonal bipyramid", pentagonal_bipyramid()},
      {"cube", cube()},
      {"square antiprism", square_antiprism()},
      {"icosahedron", icosahedron()},
      {"dodecagon", polygon(12)},
      {"no symmetry", random_points(9, rng)},
      {"four vertices at each pole: too many", poles},
  };
  for (const auto& k : cases)
    for (int mt : {0, 1}) {
      problem(int(k.points.size()), mt);
      reference(k.points);
      expect_alike(symmetries, std::string(k.what) + ", mt " + std::to_string(mt));
    }
}

// A matrix that does not converge among the queued matchings: the stop
// comes, with the message of the node-by-node search, only from a matching
// that search takes; matchings before it may improve the best and prune it.
// Coincident points without a group stop at the first matching. A block of
// the cross terms made NaN after the bound table is filled spoils exactly
// the matchings through that pair of structure point and reference vertex
// (and the incremental matrix after them, up to its refresh); the table is
// then made whole before, so that no entry is made from the spoiled block.
TEST_F(Batched, JacobiStopAmongQueuedMatchings) {
  for (int nl : {2, 3}) {
    problem(nl, 0);
    reference(polygon(nl == 2 ? 4 : 3));
    structure(Pts(nl, Pt{1, 1, 1}));
    const Outcome o = measure(1);
    EXPECT_EQ(o.stop, "* ERROR * Jacobi diagonalization did not converge") << nl;
    expect_alike([] { return measure(1); }, std::to_string(nl) + " coincident points");
  }
  // The structure is the reference in the same numbering: the first
  // matching fits exactly and is taken at once, and the third, spoiled at
  // point 4, is pruned; so no stop.
  problem(6, 1);
  const Pts ref = random_points(6, rng);
  reference(ref);
  place_structure(ref, false);
  auto spoiled = [] {
    return caught([](Outcome& o) {
      Cominfo& c = cominfo;
      match::Workspace& ws = match::workspace();
      for (int p = 1; p <= c.m; ++p)
        for (int a = 1; a <= 3; ++a) ws.pw[p][a] = c.p0[1][p][a];
      match::cross_terms(ws, c.qn);
      match::use_table(match::WHOLE);
      match::BoundTable t(ws, c.qn, true);
      match::use_table(match::ON_DEMAND);
      ws.HI[4][5][0][0] = NAN;
      o.value = bits(match::search(ws, t, match::FIND_BEST, 1));
      for (int p = 1; p <= c.mef; ++p) o.matching.push_back(ws.IPF[p]);
    });
  };
  match::use_traversal(match::NODE_BY_NODE);
  EXPECT_EQ(spoiled().stop, "");
  expect_alike(spoiled, "6, exact fit, a spoiled matching in the first batch");

  int stops = 0, ends = 0;
  for (int nl : {6, 8})
    for (int mode : {match::FIND_BEST, match::FIND_SYMMETRIES})
      for (int j = 1; j <= nl; ++j)
        for (int i = 1; i <= nl; ++i) {
          problem(nl, 1);
          const Pts ref = mode == match::FIND_BEST ? random_points(nl, rng) : nl == 6 ? octahedron() : cube();
          reference(ref);
          const Pts s = random_points(nl, rng);
          structure(s);
          auto run = [mode, j, i] {
            return caught([mode, j, i](Outcome& o) {
              Cominfo& c = cominfo;
              match::Workspace& ws = match::workspace();
              for (int p = 1; p <= c.m; ++p)
                for (int a = 1; a <= 3; ++a) ws.pw[p][a] = c.p0[1][p][a];
              const double(*q)[4] = mode == match::FIND_BEST ? c.qn : ws.pw;
              match::cross_terms(ws, q);
              match::use_table(match::WHOLE);
              match::BoundTable t(ws, q, mode == match::FIND_BEST);
              match::use_table(match::ON_DEMAND);
              ws.HI[j][i][1][2] = NAN;
              o.value = bits(match::search(ws, t, mode, 1));
              if (mode == match::FIND_BEST)
                for (int p = 1; p <= c.mef; ++p) o.matching.push_back(ws.IPF[p]);
              else
                o.perms = stored_permutations();
            });
          };
          const Outcome o = run();
          (o.stop.empty() ? ends : stops) += 1;
          expect_alike(run, std::to_string(nl) + (mode == match::FIND_BEST ? " best" : " symmetries") +
                                ", NaN at point " + std::to_string(j) + ", vertex " + std::to_string(i));
        }
  // Both kinds occur: a spoiled matching reached, and every one pruned.
  EXPECT_GT(stops, 0);
  EXPECT_GT(ends, 0);
}

// Four reference vertices at the centre: the bound-table entries that put
// four structure points on them are 0/0, not a number, and never prune,
// neither at a group level nor among the orders of the last four. The
// structure is the reference distorted, in the same numbering, so that the
// best matchings have such bounds.
TEST_F(Batched, BoundsThatAreNotANumberNeverPrune) {
  const struct {
    const char* what;
    int nl;  // even
    int at;  // the first of the four vertices at the centre
  } cases[] = {
      {"8 vertices, the group before the last four", 8, 1},
      {"8 vertices, the last group", 8, 5},
  };
  for (const auto& k : cases)
    for (int mt : {0, 1}) {
      problem(k.nl, mt);
      // Pairs of opposite points in sixty-fourths: the centroid is exactly
      // the centre, and the four vertices stay exactly on it.
      Pts ref = random_points((k.nl - 4) / 2, rng);
      for (Pt& x : ref)
        for (double& v : x) v = std::round(64 * v) / 64;
      for (int i = 0, h = int(ref.size()); i < h; ++i) ref.push_back({-ref[i][0], -ref[i][1], -ref[i][2]});
      ref.insert(ref.begin() + (k.at - 1), 4, Pt{0, 0, 0});
      reference(ref);
      place_structure(jitter(ref, 0.05, rng), false);
      expect_alike([] { return measure(1); }, std::string(k.what) + ", mt " + std::to_string(mt));
    }
}

// ------------------------------------------------------------ whole runs

// How a run measures: the traversal, the kernel and the table making.
struct Way {
  match::Traversal traversal;
  lanes::Kernel kernel;
  match::TableMaking table;
};
// Node by node, by the scalar routine, on the whole table: the plainest
// search, which every other way must match.
const Way PLAIN = {match::NODE_BY_NODE, lanes::SCALAR, match::WHOLE};
const Way FASTEST = {match::BATCHED, lanes::best(), match::ON_DEMAND};

// Runs the program in a child process on the given input files, measuring
// the way w, and returns every file it leaves in its folder together with
// its status and standard streams.
std::map<std::string, std::string> run_program(const std::map<std::string, std::string>& input, const Way& w) {
  TempDir dir;
  for (const auto& [name, text] : input) write_file(dir.path(name), text);
  workers::shutdown();  // no pool threads in the child
  std::fflush(stdout);
  const std::string out = dir.path("stdout"), err = dir.path("stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.dir.c_str()) != 0) ::_exit(125);
    match::use_traversal(w.traversal);
    match::use_kernel(w.kernel);
    match::use_table(w.table);
    reset_cominfo();
    char prog[] = "korva", name[] = "run";
    char* argv[] = {prog, name, nullptr};
    const int status = csm_korva(2, argv);
    std::fflush(stdout);
    ::_exit(status);
  }
  int st = -1;
  ::waitpid(pid, &st, 0);
  std::map<std::string, std::string> files;
  files["(status)"] = std::to_string(st);
  for (const auto& entry : std::filesystem::directory_iterator(dir.dir))
    files[entry.path().filename().string()] = read_file(entry.path().string());
  return files;
}

// `count` structure blocks of nl ligands around a central atom: random
// points, and now and then a regular polygon or a near copy of the last
// structure, so that ties and near ties come up as well.
std::string blocks(int nl, int count, std::mt19937& rng) {
  std::string s;
  char line[96];
  Pts last = random_points(nl, rng);
  for (int k = 1; k <= count; ++k) {
    const Pts p = k % 5 == 0 ? polygon(nl) : k % 3 == 0 ? jitter(last, 0.02, rng) : random_points(nl, rng);
    std::snprintf(line, sizeof line, "S%04d\n", k);
    s += line;
    for (const Pt& x : p) {
      std::snprintf(line, sizeof line, "O %.5f %.5f %.5f\n", 2 * x[0] + 1, 2 * x[1] - 1, 2 * x[2]);
      s += line;
    }
    s += "Fe 1.01 -1.02 0.03\n";
    last = p;
  }
  return s;
}

TEST_F(Batched, WholeRunsWriteTheSameBytes) {
  const struct {
    const char* what;
    std::string dat;
  } runs[] = {
      {"6 vertices, every shape", "%fullout\n6 7\n1 2 3 4 5\n" + blocks(6, 40, rng)},
      {"8 vertices, every shape", "%fullout\n8 9\n1 2 3 4 5 6 7 8 9 10 11 12 13\n" + blocks(8, 12, rng)},
      {"12 vertices, every shape", "%fullout\n12 13\n1 2 3 4 5 6 7 8 9 10 11 12 13\n" + blocks(12, 2, rng)},
      {"6 vertices, path from the octahedron to the trigonal prism", "%fullout\n%path\n6 7\n3 4\n" + blocks(6, 8, rng)},
      {"8 vertices, path from the cube to the square antiprism", "%path\n8 9\n4 5\n" + blocks(8, 4, rng)},
  };
  for (const auto& r : runs) {
    const auto want = run_program({{"run.dat", r.dat}}, PLAIN);
    const auto got = run_program({{"run.dat", r.dat}}, FASTEST);
    ASSERT_EQ(want.at("(status)"), "0") << r.what << "\n" << want.at("stderr");
    EXPECT_GT(want.size(), 4u) << r.what;
    EXPECT_TRUE(got == want) << r.what;
    for (const auto& [name, text] : want) {
      const auto it = got.find(name);
      EXPECT_TRUE(it != got.end() && it->second == text) << r.what << ": " << name << " differs";
    }
  }
}

// The %path set-up of 60 vertices: two user shapes of the same 60 random
// points, the second shaken a little, and structures near them. Its table
// made whole takes 1.5 GB and every CPU, so the whole fill here uses the
// widest kernel ("Large": left out of the sanitizer runs).
TEST_F(Batched, LargeSixtyVertexPathWritesTheSameBytes) {
  std::uniform_real_distribution<double> u(-1, 1);
  Pts p(60);
  for (Pt& x : p)
    for (double& v : x) v = u(rng);
  char line[128];
  std::string ref;
  for (const double shake : {0.0, 0.01}) {
    ref += shake == 0 ? "RND60A\nRandom sixty\nC1\n" : "RND60B\nRandom sixty, shaken\nC1\n";
    for (const Pt& x : p) {
      std::snprintf(line, sizeof line, "%.8f %.8f %.8f\n", x[0] + shake * u(rng), x[1] + shake * u(rng),
                    x[2] + shake * u(rng));
      ref += line;
    }
    ref += "0 0 0\n";
  }
  std::string dat = "%path\n%fullout\n%fixperm 0\n%reference run\n60 61\n0 0\n";
  for (int k = 0; k < 3; ++k) {
    std::snprintf(line, sizeof line, "B%d\n", k);
    dat += line;
    for (const Pt& x : p) {
      std::snprintf(line, sizeof line, "O %.6f %.6f %.6f\n", 2 * x[0] + 0.05 * u(rng), 2 * x[1] + 0.05 * u(rng),
                    2 * x[2] + 0.05 * u(rng));
      dat += line;
    }
    dat += "Fe 0 0 0\n";
  }
  const std::map<std::string, std::string> input = {{"run.dat", dat}, {"run.ref", ref}};
  const auto want = run_program(input, {match::NODE_BY_NODE, lanes::best(), match::WHOLE});
  const auto got = run_program(input, FASTEST);
  ASSERT_EQ(want.at("(status)"), "0") << want.at("stderr");
  EXPECT_GT(want.size(), 6u);
  for (const auto& [name, text] : want) {
    const auto it = got.find(name);
    EXPECT_TRUE(it != got.end() && it->second == text) << name << " differs";
  }
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace korva
