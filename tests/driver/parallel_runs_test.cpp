// Runs measured on one CPU, on three and on every CPU of the test's affinity
// mask must agree byte for byte: exit status, standard output, standard error
// and every file left in the working folder. Each run is the built program,
// pinned to its CPUs before it starts (it sizes its worker pool from its
// affinity mask), in a fresh scratch folder. Inputs are made here from a
// seeded generator: distorted catalogue shapes, turned and moved at random.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "measure/shapes.h"
#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/topology.h"
#include "testutil.h"

namespace korva {
namespace {

using shapes::Pt;
using shapes::Pts;

// ------------------------------------------------------------------ running

// What one run leaves behind.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;  // every file of the folder after the run
  long peak_mib = 0;                          // the most memory the run held
};

struct Input {
  std::map<std::string, std::string> files;  // written into the folder first
  std::string name;                          // the command-line argument
  // Resource limits of the run (resource, soft and hard value).
  std::vector<std::pair<int, rlim_t>> limits;
  long max_mib = 0;  // the most memory the run may hold (0: no bound)

  Input(std::map<std::string, std::string> f, std::string n, std::vector<std::pair<int, rlim_t>> l = {})
      : files(std::move(f)), name(std::move(n)), limits(std::move(l)) {}
};

// The CPUs of this process's affinity mask.
std::vector<int> mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int k = 0; k < CPU_SETSIZE; ++k)
    if (CPU_ISSET(k, &set)) cpus.push_back(k);
  return cpus;
}

// The most memory the program running as `pid` has held so far, in MiB; 0
// before it has started (until then the process is a copy of this one).
long peak_resident_mib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  bool program = false;
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Name:", 5) == 0) program = std::strcmp(line, "Name:\tkorva\n") == 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return program ? kib / 1024 : 0;
}

// Runs the program on the given CPUs in a fresh folder holding the input files.
Outcome run_on(const std::vector<int>& cpus, const Input& in) {
  TempDir work, streams;
  for (const auto& [name, text] : in.files) write_file(work.path(name), text);
  // Everything the child needs is made before the fork.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int k : cpus) CPU_SET(k, &set);
  const std::string dir = work.dir.string(), out = streams.path("out"), err = streams.path("err");
  std::string bin = KORVA_BINARY, arg = in.name;
  char* argv[] = {bin.data(), arg.data(), nullptr};
  Outcome r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
        ::chdir(dir.c_str()) != 0 || ::sched_setaffinity(0, sizeof set, &set) != 0)
      ::_exit(125);
    for (const auto& [resource, value] : in.limits) {
      const rlimit l{value, value};
      if (::setrlimit(resource, &l) != 0) ::_exit(125);
    }
    ::execv(argv[0], argv);
    ::_exit(126);
  }
  if (pid < 0) return r;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    r.peak_mib = std::max(r.peak_mib, peak_resident_mib(pid));
    ::usleep(2000);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  for (const auto& entry : std::filesystem::directory_iterator(work.dir))
    r.files[entry.path().filename().string()] =
        entry.is_regular_file() ? read_file(entry.path().string()) : std::string("(not a regular file)");
  return r;
}

// Where two texts first differ, with the line around it.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  auto line_at = [k](const std::string& s) {
    const std::size_t from = s.rfind('\n', k == 0 ? 0 : k - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    return s.substr(start, std::min<std::size_t>(s.find('\n', start), s.size()) - start);
  };
  return "byte " + std::to_string(k) + " of " + std::to_string(a.size()) + " / " + std::to_string(b.size()) + ":\n  [" +
         line_at(a) + "]\n  [" + line_at(b) + "]";
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_TRUE(a.out == b.out) << what << ", standard output: " << first_difference(a.out, b.out);
  EXPECT_TRUE(a.err == b.err) << what << ", standard error: " << first_difference(a.err, b.err);
  std::string names_a, names_b;
  for (const auto& f : a.files) names_a += f.first + " ";
  for (const auto& f : b.files) names_b += f.first + " ";
  EXPECT_EQ(names_a, names_b) << what << ": the files left in the folder";
  for (const auto& [name, text] : a.files) {
    const auto it = b.files.find(name);
    if (it != b.files.end()) {
      EXPECT_TRUE(text == it->second) << what << ", " << name << ": " << first_difference(text, it->second);
    }
  }
}

// ------------------------------------------------------------------- inputs

// Catalogue shape k for nl vertices as the program builds it, the vertices
// taken from the centre.
Pts catalogue_shape(int nl, int k) {
  static std::map<std::pair<int, int>, Pts> made;
  auto& p = made[{nl, k}];
  if (!p.empty()) return p;
  reset_cominfo();
  Cominfo& c = cominfo;
  c.iwap = -1;
  c.ilbl = true;
  c.nl = nl;
  c.mt = 1;
  c.m = nl + 1;
  c.mnf = c.mef = nl;
  c.idw = 1;
  c.idl[1] = k;
  get_topology();
  ideal_str(0);
  const double* o = c.p0[1][nl + 1];
  for (int i = 1; i <= nl; ++i) p.push_back({c.p0[1][i][1] - o[1], c.p0[1][i][2] - o[2], c.p0[1][i][3] - o[3]});
  reset_cominfo();
  return p;
}

// A coordination site: ligands and the central atom, in input coordinates.
struct Site {
  Pts lig;
  Pt centre;
};

// How the atom lines of a block are written.
struct Style {
  bool symbols = true;
  int centre_line = 0;             // line of the central atom (0: none)
  std::vector<int> index;          // %fixperm -1: the vertex index ending each ligand line
  int cut_line = 0, cut_keep = 0;  // atom line ended by "/" after cut_keep coordinates
};

Style centre_on(int line) {
  Style s;
  s.centre_line = line;
  return s;
}

Style no_symbols() {
  Style s;
  s.symbols = false;
  return s;
}

class Gen {
 public:
  explicit Gen(unsigned seed) : rng(seed) {}
  std::mt19937 rng;

  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  int pick(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }

  // Shape k distorted by up to `noise`, bonds near 2, turned, reflected or
  // not, moved, and (with `shuffle`) its ligands in a random order.
  Site site(int nl, int k, double noise, bool shuffle = true) {
    Pts p = catalogue_shape(nl, k);
    const auto R = shapes::rotation(uniform(-3.2, 3.2), uniform(-3.2, 3.2), uniform(-3.2, 3.2));
    const bool reflect = pick(0, 1) == 1;
    const double bond = uniform(1.8, 2.3);
    const Pt shift = {uniform(-20, 20), uniform(-20, 20), uniform(-20, 20)};
    Site s;
    for (Pt x : p) {
      const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      for (double& v : x) v = v / (r > 0 ? r : 1) + uniform(-noise, noise);
      if (reflect) x[2] = -x[2];
      x = shapes::turn(R, x);
      for (int a = 0; a < 3; ++a) x[a] = bond * x[a] + shift[a];
      s.lig.push_back(x);
    }
    if (shuffle) std::shuffle(s.lig.begin(), s.lig.end(), rng);
    s.centre = {shift[0] + uniform(-0.05, 0.05), shift[1] + uniform(-0.05, 0.05), shift[2] + uniform(-0.05, 0.05)};
    return s;
  }
};

std::string num(double x) {
  char b[32];
  std::snprintf(b, sizeof b, " %11.5f", x);
  return b;
}

std::string xyz(const Pt& p, int keep = 3) {
  std::string s;
  for (int a = 0; a < keep; ++a) s += num(p[a]);
  return s;
}

const char* const LIGAND_SYMBOLS[] = {"N", "O", "S", "Cl", "P", "C", "Br", "F"};

// One structure block: the label line and the atom lines.
std::string block(const std::string& label, const Site& s, const Style& st = {}) {
  std::string t = label + "\n";
  const int nl = int(s.lig.size());
  const int lines = nl + (st.centre_line > 0 ? 1 : 0);
  int j = 0;
  for (int line = 1; line <= lines; ++line) {
    const bool centre = line == st.centre_line;
    const Pt& p = centre ? s.centre : s.lig[std::size_t(j)];
    if (st.symbols) {
      t += centre ? "Fe" : LIGAND_SYMBOLS[j % 8];
      t += "  ";
    }
    if (line == st.cut_line) {
      t += xyz(p, st.cut_keep) + " /\n";
    } else {
      t += xyz(p);
      if (!centre && !st.index.empty()) {
        t += ' ';
        t += std::to_string(st.index[std::size_t(j)]);
      }
      t += "\n";
    }
    if (!centre) ++j;
  }
  return t;
}

std::string label(int k) {
  char b[16];
  std::snprintf(b, sizeof b, "S%04d", k);
  return b;
}

// The reference line: catalogue numbers 1..n.
std::string all_shapes(int n) {
  std::string s;
  for (int k = 1; k <= n; ++k) {
    if (k > 1) s += ' ';
    s += std::to_string(k);
  }
  return s;
}

// A site between shapes a and b of nl vertices, a fraction t of the way
// from a to b, vertex by vertex (the structures of the path runs).
Site between(Gen& g, int nl, int a, int b, double t, double noise) {
  const Pts p = catalogue_shape(nl, a), q = catalogue_shape(nl, b);
  const auto R = shapes::rotation(g.uniform(-3, 3), g.uniform(-3, 3), g.uniform(-3, 3));
  Site s;
  s.centre = {g.uniform(-20, 20), g.uniform(-20, 20), g.uniform(-20, 20)};
  for (int i = 0; i < nl; ++i) {
    Pt x;
    for (int k = 0; k < 3; ++k)
      x[k] = (1 - t) * p[std::size_t(i)][k] + t * q[std::size_t(i)][k] + g.uniform(-noise, noise);
    x = shapes::turn(R, x);
    for (int k = 0; k < 3; ++k) x[k] = 2 * x[k] + s.centre[k];
    s.lig.push_back(x);
  }
  std::shuffle(s.lig.begin(), s.lig.end(), g.rng);
  return s;
}

// ConQuest records: refcode in columns 1-8 and a character in column 25;
// atom lines with the symbol in columns 1-4 and a tag in 5-8.
std::string cor_label(const std::string& refcode, char col25) {
  std::string s = refcode + " **FRAG**";
  s.resize(24, ' ');
  return s + col25 + " 1 2\n";
}

std::string cor_atom(const std::string& symbol, const Pt& p) {
  std::string s = symbol;
  s.resize(4, ' ');
  return s + "  ab" + xyz(p) + "\n";
}

// `count` eight-vertex blocks (distorted cubes, antiprisms and dodecahedra,
// central atom last), the first atom line of block `bad` beginning with
// `start` in place of its first four characters.
std::string spoiled_blocks(Gen& g, int count, int bad, const std::string& start) {
  std::string d;
  for (int k = 1; k <= count; ++k) {
    std::string b = block(label(k), g.site(8, g.pick(4, 6), 0.2), centre_on(9));
    if (k == bad) b.replace(b.find('\n') + 1, 4, start);
    d += b;
  }
  return d;
}

// ------------------------------------------------------------------- cases

struct Case {
  const char* name;
  int status;       // the exit status every run must have
  const char* err;  // the whole of standard error; null: one line (a run-time failure)
  std::function<Input(Gen&)> make;
};

// A point of whole coordinates: points that all stand there have their
// centroid exactly there too, so that the normalisation divides zero by zero.
Pt whole(const Pt& p) { return {std::round(p[0]), std::round(p[1]), std::round(p[2])}; }

const std::string JACOBI = "* ERROR * Jacobi diagonalization did not converge\n";

const Case CASES[] = {
    {"ManyStructuresAgainstEveryShape", 0, "",
     [](Gen& g) {
       std::string d = "$ many eight-vertex sites\n8 9\n" + all_shapes(13) + "\n";
       for (int k = 1; k <= 150; ++k)
         d += block(label(k), g.site(8, g.pick(1, 13), g.uniform(0.02, 0.3)), centre_on(9));
       return Input{{{"many.dat", d}}, "many"};
     }},
    {"SeveralSlotsWithResultsFile", 0, "",
     [](Gen& g) {
       std::string d = "$ six-vertex sites\n%fullout\n6 1\n1 2 3 4 5\n";
       for (int k = 1; k <= 60; ++k) d += block(label(k), g.site(6, g.pick(1, 5), g.uniform(0, 0.25)), centre_on(1));
       return Input{{{"six.dat", d}}, "six"};
     }},
    {"PathWithResultsFileAndFilter", 0, "",
     [](Gen& g) {
       // Seven vertices: several structures a task; the filter keeps a part of them.
       std::string d = "%path\n%fullout\n%maxdev 30\n7 8\n2 5\n";
       for (int k = 1; k <= 40; ++k)
         d += block(label(k), between(g, 7, 2, 5, g.uniform(0, 1), g.uniform(0, 0.2)), centre_on(8));
       return Input{{{"path.dat", d}}, "path"};
     }},
    {"SmallStructuresInBatchesWithEveryReport", 0, "",
     [](Gen& g) {
       // Six vertices against five shapes: several structures a task, their
       // records made on the workers; the filter keeps a part of them.
       std::string d = "$ six-vertex sites in batches\n%fullout\n%maxcsm 3\n%mincsm 0.5\n6 1\n1 2 3 4 5\n";
       for (int k = 1; k <= 300; ++k) d += block(label(k), g.site(6, g.pick(1, 5), g.uniform(0, 0.3)), centre_on(1));
       return Input{{{"bat.dat", d}}, "bat"};
     }},
    {"StopInsideABatch", 0, "",
     [](Gen& g) {
       // The run ends in the middle of a batch, after structures read in it.
       std::string d = "%stop 23\n%fullout\n6 7\n1 2 3 4 5\n";
       for (int k = 1; k <= 300; ++k) d += block(label(k), g.site(6, g.pick(1, 5), 0.2), centre_on(7));
       return Input{{{"sib.dat", d}}, "sib"};
     }},
    {"JacobiStopInsideABatch", 1, JACOBI.c_str(),
     [](Gen& g) {
       // Structures after the stop are measured in its batch and must not
       // reach the reports.
       std::string d = "%fullout\n6 0\n1 2 3 4 5\n";
       for (int k = 1; k <= 300; ++k) {
         Site s = g.site(6, g.pick(1, 5), 0.2);
         if (k == 62) s.lig.assign(6, whole(s.lig[0]));
         d += block(label(k), s);
       }
       return Input{{{"jib.dat", d}}, "jib"};
     }},
    {"UnreadableLineInsideABatch", 2, nullptr,
     [](Gen& g) {
       std::string d = "%fullout\n6 7\n1 2 3 4 5\n";
       for (int k = 1; k <= 300; ++k) {
         std::string b = block(label(k), g.site(6, g.pick(1, 5), 0.2), centre_on(7));
         if (k == 143) b.replace(b.find('\n') + 1, 4, "N   x.5 ");
         d += b;
       }
       return Input{{{"uib.dat", d}}, "uib"};
     }},
    {"PathWithoutSymbols", 0, "",
     [](Gen& g) {
       // Eight vertices: one task per slot; the labels are the default ones.
       std::string d = "%nosymbol\n%path\n%fullout\n8 0\n4 5\n";
       for (int k = 1; k <= 30; ++k)
         d += block(label(k), between(g, 8, 4, 5, g.uniform(0, 1), g.uniform(0, 0.15)), no_symbols());
       return Input{{{"pns.dat", d}}, "pns"};
     }},
    {"FixedPermutationOnEachLigandLine", 0, "",
     [](Gen& g) {
       std::string d = "%fixperm -1\n%fullout\n6 7\n3 4\n";
       for (int k = 1; k <= 40; ++k) {
         Style st = centre_on(7);
         for (int i = 1; i <= 6; ++i) st.index.push_back(i);
         std::shuffle(st.index.begin(), st.index.end(), g.rng);
         d += block(label(k), g.site(6, 3, 0.1), st);
       }
       return Input{{{"fix.dat", d}}, "fix"};
     }},
    {"IdentityPermutation", 0, "",
     [](Gen& g) {
       std::string d = "%fixperm 0\n%fullout\n8 9\n" + all_shapes(13) + "\n";
       for (int k = 1; k <= 40; ++k) d += block(label(k), g.site(8, 4, 0.2, false), centre_on(9));
       return Input{{{"id.dat", d}}, "id"};
     }},
    {"SelectedStructure", 0, "",
     [](Gen& g) {
       std::string d = "%select S0031\n%fullout\n8 9\n" + all_shapes(13) + "\n";
       for (int k = 1; k <= 60; ++k) d += block(label(k), g.site(8, g.pick(1, 13), 0.15), centre_on(9));
       return Input{{{"sel.dat", d}}, "sel"};
     }},
    {"StopAfterSomeStructures", 0, "",
     [](Gen& g) {
       // Past the last structure read, an atom line that cannot be read.
       const std::string d = "%stop 37\n%fullout\n8 9\n1 4 5 6\n" + spoiled_blocks(g, 80, 40, "Xx  one ");
       return Input{{{"stop.dat", d}}, "stop"};
     }},
    {"CustomReferences", 0, "",
     [](Gen& g) {
       std::string ref = "! two shapes of the user\n";
       for (int e = 0; e < 2; ++e) {
         const Site s = g.site(8, e == 0 ? 5 : 6, 0.1, false);
         ref += (e == 0 ? "USRA-8\nA squashed antiprism\nC1\n" : "USRB-8\nA bent dodecahedron\nC1\n");
         for (const Pt& p : s.lig) ref += xyz(p) + "\n";
         ref += xyz(s.centre) + "\n";
       }
       std::string d = "%reference mine\n%fullout\n8 9\n0 0 4 5\n";
       for (int k = 1; k <= 50; ++k) d += block(label(k), g.site(8, g.pick(4, 6), 0.2), centre_on(9));
       return Input{{{"cus.dat", d}, {"mine.ref", ref}}, "cus"};
     }},
    {"WrongFixedPermutationInTheMiddle", 1, "* ERROR * Wrong fixed permutation indexes assignation\n",
     [](Gen& g) {
       std::string d = "%fixperm -1\n%fullout\n6 7\n3 4 1\n";
       for (int k = 1; k <= 50; ++k) {
         Style st = centre_on(7);
         st.index = {1, 2, 3, 4, 5, 6};
         std::shuffle(st.index.begin(), st.index.end(), g.rng);
         if (k == 23) st.index[4] = st.index[1];
         d += block(label(k), g.site(6, 3, 0.1), st);
       }
       return Input{{{"wfp.dat", d}}, "wfp"};
     }},
    {"UnreadableAtomLineInTheMiddle", 2, nullptr,
     [](Gen& g) {
       const std::string d = "%fullout\n8 9\n1 4 5 6 13\n" + spoiled_blocks(g, 70, 29, "N   x.5 ");
       return Input{{{"bad.dat", d}}, "bad"};
     }},
    {"JacobiStopInTheMiddle", 1, JACOBI.c_str(),
     [](Gen& g) {
       std::string d = "%fullout\n8 0\n1 4 5 6 13\n";
       for (int k = 1; k <= 60; ++k) {
         Site s = g.site(8, g.pick(4, 6), 0.2);
         if (k == 33) s.lig.assign(8, whole(s.lig[0]));  // every point at one place
         d += block(label(k), s);
       }
       return Input{{{"jac.dat", d}}, "jac"};
     }},
    {"JacobiStopAmongTwelveVertexStructures", 1, JACOBI.c_str(),
     [](Gen& g) {
       // The stop is met inside a fill shared out over several threads, while
       // the structures after it are still being measured.
       std::string d = "12 0\n4 7 9\n";
       for (int k = 1; k <= 5; ++k) {
         Site s = g.site(12, 7, 0.1);
         if (k == 2) s.lig.assign(12, whole(s.lig[3]));
         d += block(label(k), s);
       }
       return Input{{{"jac12.dat", d}}, "jac12"};
     }},
    {"StopBeforeAnUnreadableLineReadAhead", 1, JACOBI.c_str(),
     [](Gen& g) {
       // The unreadable line is read ahead while the stop before it waits
       // for its turn: only the stop is said.
       std::string d = "%fullout\n8 0\n1 4 5 6 13\n";
       for (int k = 1; k <= 12; ++k) {
         Site s = g.site(8, g.pick(4, 6), 0.2);
         if (k == 5) s.lig.assign(8, whole(s.lig[0]));
         std::string b = block(label(k), s);
         if (k == 9) b.replace(b.find('\n') + 1, 4, "N   x.5 ");
         d += b;
       }
       return Input{{{"ahead.dat", d}}, "ahead"};
     }},
    {"StructureFile", 0, "",
     [](Gen& g) {
       std::string kvr = "! structures of the external file\n";
       for (int k = 1; k <= 60; ++k) kvr += block(label(k), g.site(7, g.pick(1, 7), 0.2), centre_on(1));
       return Input{{{"ext.dat", "%external sites\n7 1\n1 2 3 4 5 6 7\n"}, {"sites.kvr", kvr}}, "ext"};
     }},
    {"ConquestFile", 0, "",
     [](Gen& g) {
       std::string cor;
       for (int k = 1; k <= 50; ++k) {
         const Site s = g.site(8, g.pick(1, 13), 0.2);
         char code[16];
         std::snprintf(code, sizeof code, "REFC%04d", k);
         cor += cor_label(code, char('0' + k % 10)) + cor_atom("Co1", s.centre);
         for (const Pt& p : s.lig) cor += cor_atom(k % 2 ? "N1" : "N2", p);
       }
       return Input{{{"cq.dat", "%conquest cq.cor\n%fullout\n8 1\n4 5 6 13\n"}, {"cq.cor", cor}}, "cq"};
     }},
    {"AtomLinesEndedBySlash", 0, "",
     [](Gen& g) {
       // The coordinates left out keep the values of the structure read before.
       std::string d = "%fullout\n8 9\n1 4 5 6 13\n";
       for (int k = 1; k <= 60; ++k) {
         Style st = centre_on(9);
         if (k % 4 == 0) {
           st.cut_line = g.pick(1, 9);
           st.cut_keep = g.pick(0, 2);
         }
         d += block(label(k), g.site(8, g.pick(4, 6), 0.1, false), st);
       }
       return Input{{{"cut.dat", d}}, "cut"};
     }},
    {"TwelveVertices", 0, "",
     [](Gen& g) {
       std::string d = "%fullout\n12 13\n4 7 9\n";
       for (int k = 1; k <= 3; ++k) d += block(label(k), g.site(12, k == 1 ? 4 : k == 2 ? 7 : 9, 0.08), centre_on(13));
       return Input{{{"big.dat", d}}, "big"};
     }},
    {"WorkerThreadsThatCannotStart", 0, "",
     [](Gen& g) {
       // Thread stacks of 1 GiB within 256 MiB of address space: no worker
       // can start, while the run itself needs a few MiB.
       std::string d = "8 9\n1 4 5 6\n";
       for (int k = 1; k <= 30; ++k) d += block(label(k), g.site(8, g.pick(4, 6), 0.2), centre_on(9));
       return Input({{"lim.dat", d}}, "lim", {{RLIMIT_STACK, rlim_t(1) << 30}, {RLIMIT_AS, rlim_t(256) << 20}});
     }},
    {"LongRunInBoundedMemory", 0, "",
     [](Gen& g) {
       // Structures in flight are bounded, some 16 a CPU: a long run holds
       // what a short one does, under 2 MiB a CPU. Were every structure of
       // this run held at once, with the results file some 40 KiB each,
       // that would be 200 MiB.
       std::string d = "%fullout\n8 0\n4\n";
       for (int k = 1; k <= 5000; ++k) d += block(label(k), g.site(8, 4, 0.2));
       Input in{{{"long.dat", d}}, "long"};
       in.max_mib = 24 + 2 * long(mask_cpus().size());
       return in;
     }},
    {"TinyRun", 0, "",
     [](Gen& g) {
       std::string d = "%fullout\n3 4\n1 2 3 4\n";
       for (int k = 1; k <= 12; ++k) d += block(label(k), g.site(3, g.pick(1, 4), 0.2), centre_on(4));
       return Input{{{"tiny.dat", d}}, "tiny"};
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParallelRuns : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelRuns, SameOutputOnOneThreeAndAllCpus) {
  const Case& c = GetParam();
  unsigned seed = 2166136261u;  // FNV-1a of the case name
  for (const char* p = c.name; *p; ++p) seed = (seed ^ static_cast<unsigned char>(*p)) * 16777619u;
  Gen g(seed);
  const Input in = c.make(g);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (!in.limits.empty()) GTEST_SKIP() << "a sanitizer build needs far more address space than the limit";
  if (in.max_mib > 0) GTEST_SKIP() << "a sanitizer build holds far more memory, and runs a long run slowly";
#endif

  const std::vector<int> all = mask_cpus();
  ASSERT_FALSE(all.empty());
  static bool said = false;
  if (all.size() == 1 && !said) {
    said = true;
    std::cout << "[   NOTE   ] one CPU in the affinity mask: the three runs all use it, which shows only that a run "
                 "gives the same output twice\n";
  }
  const std::vector<int> one(all.begin(), all.begin() + 1);
  const std::vector<int> three(all.begin(), all.begin() + std::min<std::size_t>(3, all.size()));

  const Outcome o1 = run_on(one, in);
  EXPECT_EQ(o1.status, c.status) << o1.err;
  if (c.err) {
    EXPECT_EQ(o1.err, c.err);
  } else {
    EXPECT_EQ(std::count(o1.err.begin(), o1.err.end(), '\n'), 1) << o1.err;
  }
  const Outcome o3 = run_on(three, in), on_all = run_on(all, in);
  expect_same(o1, o3, std::to_string(three.size()) + " CPUs against 1");
  expect_same(o1, on_all, std::to_string(all.size()) + " CPUs against 1");
  if (in.max_mib > 0)
    for (const Outcome* o : {&o1, &o3, &on_all}) {
      EXPECT_LE(o->peak_mib, in.max_mib) << "MiB held at the most";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelRuns, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korva
