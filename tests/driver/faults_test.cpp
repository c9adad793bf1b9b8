// The program under faults: reports that cannot be written, limits and
// interrupts, closed standard streams, the temporary structure file of
// %path, and hostile input. One table of cases, each run against the built
// program in a scratch folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "allocations.h"
#include "runner.h"
#include "state/textio.h"
#include "state/workers.h"

namespace korva {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ inputs

const std::string SQUARE_AND_TETRAHEDRON =
    "SQ\nC 1 0 0\nC 0 1 0\nC -1 0 0\nC 0 -1 0\n"
    "TET\nC 1 1 1\nC -1 -1 1\nC -1 1 -1\nC 1 -1 -1\n";
// Four vertices against SP-4 and T-4, two structures.
const std::string L4 = "4 0\n1 2\n" + SQUARE_AND_TETRAHEDRON;

// Two squares labelled `a` and `second`, the second slightly distorted.
std::string two_squares(const std::string& second) {
  return "4 0\n1 2\na\nC 1 0 0\nC 0 1 0\nC -1 0 0\nC 0 -1 0\n" + second +
         "\nC 1 0 0\nC 0 1 0\nC -1 0 0\nC 0 -1.1 0\n";
}

// A square pyramid (code, description, point group, vertices, centre last).
std::string pyramid_ref(const std::string& code) {
  return code + "\nSquare pyramid\nC4v\n1 0 -0.15\n0 1 -0.15\n-1 0 -0.15\n0 -1 -0.15\n0 0 1\n0 0 0\n";
}
const std::string PYRAMID = "PY\nN 2 0 -0.3\nN 0 2 -0.3\nN -2 0 -0.3\nN 0 -2 -0.3\nN 0 0 2.1\nNi 0 0 0\n";

// `n` distorted cubes with a central atom, labelled R00001..., against all
// thirteen eight-vertex shapes, with the results file. Structure k is the
// same whatever n, so the first k structures of a long run can be run alone.
std::string distorted_cubes(int n) {
  std::string s = "%fullout\n8 9\n1 2 3 4 5 6 7 8 9 10 11 12 13\n";
  unsigned state = 12345;
  auto shift = [&state] {
    state = state * 1103515245u + 12345u;
    return double(int((state >> 16) % 601) - 300) / 1000.0;  // -0.300 to 0.300
  };
  char line[80];
  for (int k = 1; k <= n; ++k) {
    std::snprintf(line, sizeof line, "R%05d\n", k);
    s += line;
    for (int v = 0; v < 8; ++v) {
      const double x = (v & 1 ? 1 : -1) + shift(), y = (v & 2 ? 1 : -1) + shift(), z = (v & 4 ? 1 : -1) + shift();
      std::snprintf(line, sizeof line, "O %.3f %.3f %.3f\n", x, y, z);
      s += line;
    }
    s += "Fe 0 0 0\n";
  }
  return s;
}
// Long enough to be running still when it is interrupted, even on a build
// many times faster than today's (minutes of work on one core now).
constexpr int LONG_RUN = 20000;

// Rows of the distorted cubes in a table.
int cube_rows(const std::string& tab) {
  int n = 0;
  for (std::size_t p = tab.find("\n R"); p != std::string::npos; p = tab.find("\n R", p + 1))
    if (tab.find('\n', p + 1) != std::string::npos) ++n;
  return n;
}

// The start of a table or path-table row of the structure `label`.
std::string row(const std::string& label) {
  std::string s = "\n " + label;
  s.resize(17, ' ');
  return s + ",";
}

// ------------------------------------------------------------------- cases

struct File {
  std::string name, text;
  std::string link;   // when set: a symbolic link to this path instead of a file
  bool fifo = false;    // a named pipe that the test holds open and never reads
  bool filled = false;  // the pipe is full before the program starts
  File(std::string n, std::string t, std::string l = "") : name(std::move(n)), text(std::move(t)), link(std::move(l)) {}
};

File fifo(const std::string& name, bool filled = false) {
  File f(name, "");
  f.fifo = true;
  f.filled = filled;
  return f;
}

// What the test does while the program runs.
enum class Action {
  Run,     // wait for the end
  Signal,  // send `signal` once `ready` holds, then wait
  Twins,   // run `args` and `twin` at once in the same folder, `pairs` times
};
enum class Ready {
  TableRow,   // x.tab has a structure row
  Temporary,  // the temporary structure file is there
  PipeFull,   // the named pipe is full: the program is stuck writing to it
  LineWaits,  // the program waits in a write to its standard error
};

// How the reports compare with a clean run of the same input (plain files,
// no links, nothing done to the run).
enum class Clean {
  None,
  Prefix,     // each report is the start of the clean one, whole records, not empty
  Commits,    // each report is the clean one cut where a structure's records begin, or empty
  FirstRows,  // each report equals the clean run of the first k structures, k the rows of x.tab
  Same,       // each report equals the clean one
};

struct Case {
  const char* name;
  std::vector<File> files;
  std::vector<std::string> args;
  int structures = 0;     // x.dat holds this many distorted cubes
  std::string in;         // standard input: a path (default /dev/null)
  std::string out_to;     // standard output: a path (default a file of the test)
  std::string err_to;     // standard error: a file of the working folder (default a file of the test)
  std::vector<int> closed;  // standard descriptors the program starts without
  bool needs_full = false;
  rlim_t file_limit = 0;     // largest file the program may write (bytes)
  rlim_t cpu_seconds = 0;    // CPU time the program may take
  bool one_cpu = false;      // the program runs on one CPU
  std::string filesystem;    // the working folder is a tmpfs mounted with these options
  std::vector<Refusal> refused;  // system calls that fail for the program

  Action action = Action::Run;
  int signal = 0;
  Ready ready = Ready::TableRow;
  int ignored = 0;  // started ignored, and sent before `signal`
  std::vector<std::string> twin;
  int pairs = 0;

  // Expected: the exit status, or death by `killed_by`.
  int status = 0;
  int killed_by = 0;
  std::optional<std::string> err;  // all of standard error
  std::string err_starts;          // the start of standard error
  std::optional<std::string> out;  // all of standard output
  std::string out_has, out_lacks;
  std::vector<std::string> present, absent;  // in the working folder; "name*" is any name so starting
  std::vector<File> same;                    // files that must hold this text
  std::vector<File> contain;                 // files that must contain this text
  Clean clean = Clean::None;
  std::vector<std::string> reports;

  Case(const char* n, std::vector<File> f, std::vector<std::string> a)
      : name(n), files(std::move(f)), args(std::move(a)) {}
};

const char* const TEMPORARY = "temporal789*";
const std::string FORTY = std::string(40, '7');

std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&v](Case c) { v.push_back(std::move(c)); };

  // A report that cannot be written ends the run as a failure, one line
  // naming the file, and every other report ends where it does: here before
  // the first commit, the header records, so they are left empty.
  const std::string all_reports = "%fullout\n%maxcsm 100\n" + L4;
  struct Full {
    const char* name;
    const char* report;
    int unit;
    std::vector<std::string> others;
  } full[] = {
      {"TableOnFullDevice", "x.tab", 61, {"x.out", "x.flt"}},
      {"ResultsOnFullDevice", "x.out", 60, {"x.tab", "x.flt"}},
      {"FilterOnFullDevice", "x.flt", 63, {"x.tab", "x.out"}},
  };
  for (const Full& f : full) {
    Case c{f.name, {{"x.dat", all_reports}, {f.report, "", "/dev/full"}}, {"x"}};
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit " + std::to_string(f.unit) + ", file " + f.report + ")\n";
    c.out_lacks = "Arrivederci.";
    for (const std::string& other : f.others) c.same.push_back({other, ""});
    add(c);
  }
  {
    Case c{"PathCurveOnFullDevice", {{"x.dat", "%path\n" + L4}, {"x.pth", "", "/dev/full"}}, {"x"}};
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 69, file x.pth)\n";
    c.out_lacks = "Arrivederci.";
    c.same = {{"x.tab", ""}, {"x.csv", ""}};
    add(c);
  }
  {
    Case c{"ShapeCoordinatesOnFullDevice", {{"x.dat", "%test\n4 0\n1 2\n"}, {"SP-4.xyz", "", "/dev/full"}}, {"x"}};
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 62, file SP-4.xyz)\n";
    c.out_lacks = "Arrivederci.";
    c.clean = Clean::Prefix;
    c.reports = {"x.tst"};
    add(c);
  }
  {
    Case c{"StandardOutputOnFullDevice", {{"x.dat", all_reports}}, {"x"}};
    c.out_to = "/dev/full";
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 6, standard output)\n";
    add(c);
  }
  // A write that stops part-way (a file-size limit, a full filesystem)
  // ends the run as a failure, and every report is cut back to the whole
  // records of the structures finished before.
  struct Limit {
    const char* name;
    rlim_t bytes;
    int unit;
  } limits[] = {
      {"FileSizeLimitInTheHeaders", 1500, 61},
      {"FileSizeLimitAtTheFirstStructure", 4000, 60},
      {"FileSizeLimitEarlyInTheRun", 30000, 60},
      {"FileSizeLimitLateInTheRun", 250000, 60},
  };
  for (const Limit& e : limits) {
    Case c{e.name, {}, {"x"}};
    c.structures = 100;
    c.ignored = SIGXFSZ;  // a short write, then EFBIG
    c.file_limit = e.bytes;
    c.status = 2;
    c.err = std::string("korva: run-time error: write error (unit ") + std::to_string(e.unit) + ", file x." +
            (e.unit == 60 ? "out" : "tab") + ")\n";
    c.clean = Clean::Commits;
    c.reports = {"x.out", "x.tab"};
    add(c);
  }
  {
    Case c{"FullFilesystem", {}, {"x"}};
    c.structures = 100;
    c.filesystem = "size=64k";
    c.status = 2;
    c.err_starts = "korva: run-time error: write error (unit ";
    c.out_lacks = "Arrivederci.";
    c.clean = Clean::Commits;
    c.reports = {"x.out", "x.tab"};
    add(c);
  }
  {
    // The limit at the default action of SIGXFSZ, reached in a path point
    // or in the temporary structure file itself.
    Case c{"PathRunUnderAFileSizeLimit", {{"x.dat", "%path\n%fullout\n" + L4}}, {"x"}};
    c.file_limit = 5000;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 60, file x.out)\n";
    c.absent = {TEMPORARY};
    c.clean = Clean::Commits;
    c.reports = {"x.out", "x.tab", "x.csv", "x.pth"};
    add(c);
    c.name = "TemporaryFileUnderAFileSizeLimit";
    c.file_limit = 2000;
    c.err.reset();
    c.err_starts = "korva: run-time error: write error (unit 51, file temporal789-";
    add(c);
  }
  {
    // Two reports that cannot be written: the failure is said once, for
    // the first of them.
    Case c{"TwoReportsOnFullDevices", {{"x.dat", all_reports}, {"x.out", "", "/dev/full"}, {"x.tab", "", "/dev/full"}},
           {"x"}};
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 60, file x.out)\n";
    c.out_lacks = "Arrivederci.";
    c.same = {{"x.flt", ""}};
    add(c);
  }
  {
    // A file that cannot be cut back after a failed write may end in part
    // of a record: the failure line says so.
    Case c{"CutBackRefusedAfterAFailedWrite", {}, {"x"}};
    c.structures = 100;
    c.ignored = SIGXFSZ;
    c.file_limit = 30000;
    c.refused = {{SYS_ftruncate, EPERM}};
    c.status = 2;
    c.err =
        "korva: run-time error: write error (unit 60, file x.out); the file could not be cut back and may hold "
        "records of structures after the last one the reports all hold, and end in an incomplete record\n";
    add(c);
  }
  {
    // A report that cannot be cut back beside the one whose write failed
    // is named, and what it may hold is said: here the table, written
    // before the filtered table failed in the same commit (whose rows are
    // the table's, below a longer header).
    std::string dat = "%maxcsm 100\n4 0\n1 2\n";
    for (int k = 1; k <= 200; ++k) dat += "S" + std::to_string(k) + "\nC 1 0 0\nC 0 1 0\nC -1 0 0\nC 0 -1.1 0\n";
    Case c{"ReportsLeftUncutAreNamed", {{"x.dat", dat}}, {"x"}};
    c.file_limit = 3000;
    c.refused = {{SYS_ftruncate, EPERM}};
    c.status = 2;
    const std::string beyond = " may hold records of structures after the last one the reports all hold";
    c.err = "korva: run-time error: write error (unit 63, file x.flt); the file could not be cut back and" + beyond +
            ", and end in an incomplete record; x.tab could not be cut back and" + beyond + "\n";
    add(c);
  }
  {
    // A report whose close fails ends the run as a failure before the
    // goodbye, the filtered table as the others (descriptor 5: after the
    // standard streams, the input file and the table).
    Case c{"FilteredTableCloseFails", {{"x.dat", "%maxcsm 100\n" + L4}}, {"x"}};
    c.refused = {{SYS_close, EIO, 5}};
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 63, file x.flt)\n";
    c.out_lacks = "Arrivederci.";
    add(c);
  }
  {
    // The newline that ends an open prompt is lost: not a success, and
    // the failure said first is the only one said.
    Case c{"PromptLeftOpenOnAFileSizeLimit", {}, {}};
    const std::string prompt = "\nInput file name ? ";
    c.file_limit = banner_text().size() + prompt.size();
    c.status = 2;
    c.out = banner_text() + prompt;
    c.err = "korva: run-time error: end of file (unit 5, standard input)\n";
    add(c);
  }
  {
    // The file is named whole, however long its name.
    const std::string name(38, 'n');
    Case c{"LongReportNameNamedWhole", {{name + ".dat", L4}, {name + ".tab", "", "/dev/full"}}, {name}};
    c.needs_full = true;
    c.status = 2;
    c.err = "korva: run-time error: write error (unit 61, file " + name + ".tab)\n";
    add(c);
  }

  // Interrupted runs end by the signal, and every report ends on the whole
  // records of the structures finished before it.
  struct Interrupt {
    const char* name;
    int ignored, sig;
  } interrupts[] = {
      {"InterruptedBySigint", 0, SIGINT},
      {"InterruptedBySigterm", 0, SIGTERM},
      {"InterruptedBySighup", 0, SIGHUP},
      {"InterruptedBySigquit", 0, SIGQUIT},
      {"InterruptedBySigxcpu", 0, SIGXCPU},
      {"IgnoredHangupStaysIgnored", SIGHUP, SIGTERM},  // the hangup, sent first, is not taken
      {"IgnoredQuitStaysIgnored", SIGQUIT, SIGTERM},   // as in a background job of a script
  };
  for (const Interrupt& e : interrupts) {
    Case c{e.name, {}, {"x"}};
    c.structures = LONG_RUN;
    c.action = Action::Signal;
    c.ignored = e.ignored;
    c.signal = e.sig;
    c.killed_by = e.sig;
    c.err = "";  // an interrupt ends the run without a word
    c.clean = Clean::FirstRows;
    c.reports = {"x.tab", "x.out"};
    add(c);
  }
  {
    // On one CPU, so that the time is spent on the structures in reading
    // order, and some are finished when it runs out.
    Case c{"CpuTimeLimit", {}, {"x"}};
    c.structures = LONG_RUN;
    c.cpu_seconds = 1;
    c.one_cpu = true;
    c.killed_by = SIGXCPU;
    c.err = "";
    c.clean = Clean::FirstRows;
    c.reports = {"x.tab", "x.out"};
    add(c);
  }
  {
    // A write that cannot go on does not keep an interrupt from ending the run.
    Case c{"InterruptedWhileAReportPipeIsFull", {{"x.dat", "%test\n8 9\n1 2 3 4 5 6 7 8 9 10 11 12 13\n"}, fifo("x.tst")},
           {"x"}};
    c.action = Action::Signal;
    c.ready = Ready::PipeFull;
    c.signal = SIGTERM;
    c.killed_by = SIGTERM;
    c.err = "";
    add(c);
  }

  {
    // Nor does a failure line that waits on a standard error nobody reads:
    // the reports are cut back before it is said.
    Case c{"InterruptedWhileTheFailureLineWaits", {fifo("err", true)}, {"x"}};
    c.structures = 100;
    c.file_limit = 30000;
    c.err_to = "err";
    c.action = Action::Signal;
    c.ready = Ready::LineWaits;
    c.signal = SIGTERM;
    c.killed_by = SIGTERM;
    c.clean = Clean::Commits;
    c.reports = {"x.out", "x.tab"};
    add(c);
  }

  // The temporary structure file of %path never outlives the run, and is
  // the run's own.
  struct PathInterrupt {
    const char* name;
    int sig;
  } path_interrupts[] = {
      {"InterruptedPathLeavesNoTemporaryFile", SIGTERM},
      {"QuitPathLeavesNoTemporaryFile", SIGQUIT},
      {"CpuLimitedPathLeavesNoTemporaryFile", SIGXCPU},
  };
  for (const PathInterrupt& e : path_interrupts) {
    Case c{e.name, {{"p.dat", "%path\n12 0\n9 7\n"}}, {"p"}};
    c.action = Action::Signal;
    c.ready = Ready::Temporary;
    c.signal = e.sig;
    c.killed_by = e.sig;
    c.err = "";
    c.absent = {TEMPORARY};
    c.clean = Clean::Prefix;
    c.reports = {"p.tab", "p.csv", "p.pth"};
    add(c);
  }
  {
    Case c{"StopOnAPathPoint", {{"x.dat", "%path\n%fixperm 1\n4 0\n1 2\n1 1 2 3\n" + SQUARE_AND_TETRAHEDRON}}, {"x"}};
    c.status = 1;
    c.err = "* ERROR * Wrong fixed permutation indexes assignation\n";
    c.absent = {TEMPORARY};
    add(c);
  }
  {
    Case c{"StopAfterThePathPoints", {{"x.dat", "%path\n%external absent\n4 0\n1 2\n"}}, {"x"}};
    c.status = 1;
    c.err = "* ERROR * Korva structure data file not found\n";
    c.absent = {TEMPORARY};
    c.clean = Clean::Same;
    c.reports = {"x.pth"};  // the whole path curve came before the stop
    add(c);
  }
  {
    Case c{"FailureAfterThePathPoints", {{"x.dat", "%path\n4 0\n1 2\nSQ\nC 1 0 0\nC 0 1 q\n"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: unreadable real value 'q' (unit 50, file x.dat)\n";
    c.absent = {TEMPORARY};
    add(c);
  }
  {
    Case c{"TwoPathRunsInOneFolder",
           {{"a.dat", "%path\n8 0\n4 5\n"}, {"b.dat", "%path\n8 0\n5 6\n"}},
           {"a"}};
    c.action = Action::Twins;
    c.twin = {"b"};
    c.pairs = 4;
    c.absent = {TEMPORARY};
    c.clean = Clean::Same;
    c.reports = {"a.tab", "a.csv", "a.pth", "b.tab", "b.csv", "b.pth"};
    add(c);
  }
  {
    const std::vector<File> own = {{"temporal789.kvr", SQUARE_AND_TETRAHEDRON},
                                   {"temporal789-.kvr", "mine\n"},
                                   {"temporal789-XXXXXX.kvr", "mine too\n"},
                                   {"temporal789-a1B2c3.kvr", "and mine\n"},
                                   {"target.txt", "linked\n"}};
    Case c{"OwnTemporaryLookalikesKept", own, {"x"}};
    c.files.push_back({"x.dat", "%path\n%external temporal789\n4 0\n1 2\n"});
    c.files.push_back({"temporal789-link.kvr", "", "target.txt"});
    c.same = own;
    c.present = {"temporal789-link.kvr"};
    c.contain = {{"x.csv",
                  " SQ             ,       0.000,      33.333\n"
                  " TET            ,      33.333,       0.000\n"}};
    add(c);
  }

  // Closed standard streams: no file the program opens takes their place,
  // so a failure line never lands in a report.
  {
    Case c{"InputAndErrorClosed",
           {{"x.dat", "4 0\n1 2\nSQ\nC 1 0 0\nC 0 1 0\nC -1 0 0\nC 0 -1 0\nTET\nC 1 1 1\nC -1 q 1\n"}},
           {"x"}};
    c.closed = {0, 2};
    c.status = 2;
    c.clean = Clean::Same;
    c.reports = {"x.tab"};
    add(c);
  }
  {
    Case c{"AllStandardStreamsClosed", {{"x.dat", "%fullout\n" + L4}}, {"x"}};
    c.closed = {0, 1, 2};
    c.clean = Clean::Same;
    c.reports = {"x.tab", "x.out"};
    add(c);
  }

  // Hostile input.
  {
    Case c{"HugeLigandCount", {{"x.dat", "2147483647 1\n1\n"}}, {"x"}};
    c.status = 1;
    c.err = "ERROR * Wrong number of ligands\n";
    add(c);
  }
  {
    Case c{"NoArgumentAndEmptyInput", {}, {}};
    c.status = 2;
    c.out = banner_text() + "\nInput file name ? \n";  // the prompt's record ended at the close
    c.err = "korva: run-time error: end of file (unit 5, standard input)\n";
    add(c);
  }
  {
    Case c{"StandardInputAFolder", {}, {}};
    c.in = "/";
    c.status = 2;
    c.err = "korva: run-time error: read error (unit 5, standard input)\n";
    add(c);
  }
  // Blanks around a text argument, tabs among them, are not part of it; a
  // "/" of a label stays out of the file name.
  struct Select {
    const char *name, *option, *written, *label, *table;
  } selects[] = {
      {"TabBeforeSelect", "\t%select b\n", "b", "b", "x_b.tab"},
      {"TabAfterSelectLabel", "%select b\t\n", "b", "b", "x_b.tab"},
      {"SelectLabelWithSlash", "%select a/b\n", "'a/b'", "a/b", "x_a_b.tab"},
  };
  for (const Select& e : selects) {
    Case c{e.name, {{"x.dat", e.option + two_squares(e.written)}}, {"x"}};
    c.present = {e.table};
    c.absent = {"x.tab", "x_a"};
    c.contain = {{e.table, row(e.label)}};
    add(c);
  }
  {
    Case c{"TabBeforeReference", {{"x.dat", "\t%reference shapes\n5 6\n0 4\n" + PYRAMID}, {"shapes.ref", pyramid_ref("PY-5")}},
           {"x"}};
    c.out_has = "Reading reference structures from file shapes.ref\n";
    c.contain = {{"x.tab", row("PY")}};
    add(c);
  }
  for (const char* option : {"\t%external ext\n", "%external ext\t\n"}) {
    Case c{option[0] == '\t' ? "TabBeforeExternal" : "TabAfterExternalName",
           {{"x.dat", option + std::string("4 0\n1 2\n")}, {"ext.kvr", SQUARE_AND_TETRAHEDRON}},
           {"x"}};
    c.out_has = "Reading coordinates data from file ext.kvr\n";
    c.contain = {{"x.tab", row("SQ")}};
    add(c);
  }
  {
    Case c{"TokenEscaped", {{"x.dat", "4 0\n1 2\nSQ\nC 1 0 0\nC 0 a\\b\x01\xe9z 0\n"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: unreadable real value 'a\\\\b\\x01\\xe9z' (unit 50, file x.dat)\n";
    add(c);
  }
  {
    Case c{"TokenOfFortyShownWhole", {{"x.dat", FORTY.substr(1) + "x 0\n"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: unreadable integer value '" + FORTY.substr(1) + "x' (unit 50, file x.dat)\n";
    add(c);
  }
  {
    Case c{"LongTokenCut", {{"x.dat", "4 0\n1 2\nSQ\nC 1 0 " + FORTY + "\x01y\n"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: unreadable real value '" + FORTY +
            "... (cut; 42 characters)' (unit 50, file x.dat)\n";
    add(c);
  }
  {
    Case c{"EndlessRecordInTheInput", {{"x.dat", "", "/dev/zero"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: record longer than 1 MiB (unit 50, file x.dat)\n";
    add(c);
  }
  {
    Case c{"EndlessRecordInAStructureFile", {{"x.dat", "%external z\n4 0\n1 2\n"}, {"z.kvr", "", "/dev/zero"}}, {"x"}};
    c.status = 2;
    c.err = "korva: run-time error: record longer than 1 MiB (unit 51, file z.kvr)\n";
    add(c);
  }
  {
    Case c{"RecordOfOneMiB", {{"x.dat", "!" + std::string((1 << 20) - 1, 'c') + "\n" + L4}}, {"x"}};
    c.contain = {{"x.tab", row("TET")}};
    add(c);
  }
  {
    // The program runs in w/: nothing may land in the folder above it.
    Case c{"CodeWithSlashesInTestMode", {{"x.dat", "%test\n%reference esc\n5 6\n0\n"}, {"esc.ref", pyramid_ref("../ESC")}},
           {"x"}};
    c.present = {".._ESC.xyz"};
    c.absent = {"../ESC.xyz"};
    add(c);
  }
  return v;
}

// ------------------------------------------------------------------ runner

// Far more memory than any of these runs needs: a program that reads on
// without bound is stopped here.
constexpr long MEMORY_MIB = 1024;

// Whether /dev/full is there and refuses writes as it should.
bool full_device_refuses() {
  std::FILE* f = std::fopen("/dev/full", "w");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool refused = std::fputc('x', f) == EOF && errno == ENOSPC;
  std::fclose(f);
  return refused;
}

// The working folder as a filesystem of its own: a tmpfs, mounted in a
// mount namespace of this test process alone, so that nothing outside sees
// it and it goes with the process. Not mounted where the machine allows
// none (no privilege, no namespaces).
class OwnFilesystem {
 public:
  OwnFilesystem(const fs::path& at, const std::string& options) : at_(at) {
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~OwnFilesystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  OwnFilesystem(const OwnFilesystem&) = delete;
  OwnFilesystem& operator=(const OwnFilesystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_;
};

// Whether a report of the clean run may end at `at` after a failed write:
// at its start, at its end, or where the records of a structure begin (a
// commit). In the results file a structure begins with its heading; in the
// tables with its row, below the column header (the first record of the
// path table and the path curve).
bool commit_point(const std::string& report, const std::string& clean, std::size_t at) {
  if (at == 0 || at == clean.size()) return true;
  if (at > clean.size() || clean[at - 1] != '\n') return false;
  const std::string_view rest = std::string_view(clean).substr(at);
  if (report.ends_with(".out"))
    return rest.starts_with("\nStructure ") || rest.starts_with("\nMinimal distortion path structure at ");
  const bool table = report.ends_with(".tab") || report.ends_with(".flt");
  const std::size_t header = table ? clean.find("\nStructure [") : 0;
  return header != std::string::npos && at > clean.find('\n', header + 1);
}

bool link_or_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether `pattern` (a name, or a prefix followed by "*") names a file in `dir`.
bool any_named(const fs::path& dir, const std::string& pattern) {
  if (pattern.empty() || pattern.back() != '*') return link_or_file(dir / pattern);
  const std::string prefix = pattern.substr(0, pattern.size() - 1);
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

// The files of a case; links and pipes only when `special`.
void lay_out(const fs::path& dir, const std::vector<File>& files, bool special) {
  for (const File& f : files) {
    if (f.fifo) {
      if (special) ::mkfifo((dir / f.name).c_str(), 0644);
    } else if (!f.link.empty()) {
      if (special) fs::create_symlink(f.link, dir / f.name);
    } else {
      write_file((dir / f.name).string(), f.text);
    }
  }
}

// The read ends of the named pipes of a case, opened at once and never read,
// each made as small as the system allows.
struct StalledPipes {
  std::vector<int> fds;
  bool small = true;  // every pipe holds no more than a page
  StalledPipes(const fs::path& dir, const std::vector<File>& files) {
    for (const File& f : files) {
      if (!f.fifo) continue;
      const int fd = ::open((dir / f.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      small = small && fd >= 0 && ::fcntl(fd, F_SETPIPE_SZ, 4096) > 0 && ::fcntl(fd, F_GETPIPE_SZ) <= 4096;
      fds.push_back(fd);
      if (f.filled) fill((dir / f.name).string());
    }
  }
  static void fill(const std::string& pipe) {
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string page(4096, 'e');
    while (w >= 0 && ::write(w, page.data(), page.size()) > 0) {
    }
    if (w >= 0) ::close(w);
  }
  ~StalledPipes() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool full() const {
    for (int fd : fds) {
      int held = 0;
      if (fd < 0 || ::ioctl(fd, FIONREAD, &held) != 0 || held < ::fcntl(fd, F_GETPIPE_SZ)) return false;
    }
    return !fds.empty();
  }
};

std::vector<File> inputs(const Case& c, int structures) {
  std::vector<File> files = c.files;
  if (structures > 0) files.push_back({"x.dat", distorted_cubes(structures)});
  return files;
}

// The same input run alone, undisturbed: plain files only, each argument
// list in turn.
struct CleanRun {
  TempDir dir;
  CleanRun(const Case& c, int structures) {
    lay_out(dir.dir, inputs(c, structures), false);
    std::vector<std::vector<std::string>> runs = {c.args};
    if (c.action == Action::Twins) runs.push_back(c.twin);
    for (const auto& args : runs) {
      Started p(Launch(args, dir.dir.string()));
      EXPECT_TRUE(p.wait(120)) << "the clean run did not end";
    }
  }
  std::string read(const std::string& name) const { return read_file(dir.path(name)); }
};

// Whether the main thread of process `pid` is in a write to descriptor 2.
bool writes_stderr(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " 0x2 ", 0) == 0;
}

bool ready(const Case& c, const fs::path& work, const StalledPipes& pipes, const Started& p) {
  switch (c.ready) {
    case Ready::Temporary: return any_named(work, TEMPORARY);
    case Ready::PipeFull: return pipes.full();
    case Ready::LineWaits: return writes_stderr(p.pid());
    case Ready::TableRow: break;
  }
  return cube_rows(read_file((work / "x.tab").string())) >= 1;
}

void expect_ending(const Case& c, const Started& p) {
  if (c.killed_by != 0) {
    EXPECT_EQ(p.signal_taken(), c.killed_by) << "exit status " << p.exit_status();
  } else {
    EXPECT_EQ(p.exit_status(), c.status) << "signal " << p.signal_taken();
  }
}

void compare_reports(const Case& c, const fs::path& work, const CleanRun& clean) {
  for (const std::string& r : c.reports) {
    SCOPED_TRACE(r);
    const std::string got = read_file((work / r).string()), want = clean.read(r);
    if (c.clean == Clean::Prefix) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), '\n');
      EXPECT_EQ(want.substr(0, got.size()), got);
    } else if (c.clean == Clean::Commits) {
      EXPECT_EQ(want.substr(0, got.size()), got);
      EXPECT_TRUE(commit_point(r, want, got.size())) << "cut at byte " << got.size() << " of " << want.size();
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// The path points and the real structures of which a report holds the
// records (-1: the report does not show them).
struct Progress {
  int path = -1, real = -1;
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

int lines_after(const std::string& text, std::size_t from) {
  if (from == std::string::npos) return 0;
  return count_of(text.substr(from), "\n") - 1;
}

std::optional<Progress> progress(const std::string& report, const std::string& text) {
  Progress p;
  if (report.ends_with(".out")) {
    p.path = count_of(text, "\nMinimal distortion path structure at ");
    p.real = count_of(text, "\nStructure ");
  } else if (report.ends_with(".tab")) {
    p.real = lines_after(text, text.find("\nStructure [") + 1);
  } else if (report.ends_with(".csv")) {
    p.real = lines_after(text, 0);
  } else if (report.ends_with(".pth")) {
    p.path = lines_after(text, 0);
  } else {
    return std::nullopt;
  }
  if (text.empty()) p = {0, 0};
  return p;
}

// However the run ended, the reports end at the same structure: each holds
// the records of as many path points and real structures as the others.
void expect_same_structure(const Case& c, const fs::path& work) {
  Progress seen;
  std::string by_path, by_real;
  for (const std::string& r : c.reports) {
    const auto p = progress(r, read_file((work / r).string()));
    if (!p) continue;
    if (p->path >= 0) {
      if (seen.path < 0) seen.path = p->path, by_path = r;
      EXPECT_EQ(p->path, seen.path) << "path points in " << r << " and in " << by_path;
    }
    if (p->real >= 0) {
      if (seen.real < 0) seen.real = p->real, by_real = r;
      EXPECT_EQ(p->real, seen.real) << "structures in " << r << " and in " << by_real;
    }
  }
}

void expect_reports(const Case& c, const fs::path& work) {
  if (c.clean == Clean::None) return;
  expect_same_structure(c, work);
  int structures = c.structures;
  if (c.clean == Clean::FirstRows) {
    structures = cube_rows(read_file((work / "x.tab").string()));
    EXPECT_GE(structures, 1);
    EXPECT_LT(structures, c.structures) << "the run ended before the signal";
    ::testing::Test::RecordProperty("structures_finished", structures);
  }
  compare_reports(c, work, CleanRun(c, structures));
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<Case> {};

TEST_P(Faults, EndAsExpected) {
  const Case& c = GetParam();
  if (c.needs_full && !full_device_refuses()) GTEST_SKIP() << "no /dev/full that refuses writes here";
  TempDir root;
  const fs::path work = root.dir / "w";
  fs::create_directory(work);
  std::optional<OwnFilesystem> own;
  if (!c.filesystem.empty()) {
    own.emplace(work, c.filesystem);
    if (!own->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  lay_out(work, inputs(c, c.structures), true);
  const StalledPipes pipes(work, c.files);
  if (!pipes.small) GTEST_SKIP() << "no named pipe of one page here: the program would not fill it";
  if (c.ready == Ready::LineWaits && read_file("/proc/self/syscall").empty())
    GTEST_SKIP() << "no /proc/PID/syscall here: a write that waits cannot be seen";

  Launch l(c.args, work.string());
  if (!c.in.empty()) l.in = c.in;
  l.out = c.out_to.empty() ? root.path("stdout") : c.out_to;
  l.err = c.err_to.empty() ? root.path("stderr") : (work / c.err_to).string();
  l.closed = c.closed;
  l.file_limit = c.file_limit;
  l.cpu_seconds = c.cpu_seconds;
  l.one_cpu = c.one_cpu;
  l.refused = c.refused;
  if (c.ignored) l.ignored = {c.ignored};

  if (c.action == Action::Twins) {
    const CleanRun clean(c, 0);
    Launch t = l;
    t.args = c.twin;
    t.out = root.path("stdout2");
    t.err = root.path("stderr2");
    for (int k = 0; k < c.pairs; ++k) {
      SCOPED_TRACE("pair " + std::to_string(k + 1));
      Started a(l), b(t);
      ASSERT_TRUE(a.wait(120, MEMORY_MIB) && b.wait(120, MEMORY_MIB)) << "the runs did not end";
      expect_ending(c, a);
      expect_ending(c, b);
      compare_reports(c, work, clean);
    }
  } else {
    Started p(l);
    ASSERT_TRUE(p.started());
    if (c.action == Action::Signal) {
      ASSERT_TRUE(poll_until([&] { return ready(c, work, pipes, p); }, [&] { return p.running(); }))
          << "the run ended before it could be interrupted";
      if (c.ignored) p.signal(c.ignored);
      p.signal(c.signal);
    }
    ASSERT_TRUE(p.wait(c.action == Action::Signal ? 60 : 120, MEMORY_MIB)) << "the run did not end";
    expect_ending(c, p);
    expect_reports(c, work);
  }

  const std::string out = read_file(root.path("stdout"));
  const std::string err = read_file(root.path("stderr"));
  if (c.err) {
    EXPECT_EQ(err, *c.err);
  }
  EXPECT_EQ(err.substr(0, c.err_starts.size()), c.err_starts) << err;
  if (c.out) {
    EXPECT_EQ(out, *c.out);
  }
  if (!c.out_has.empty()) {
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
  }
  if (!c.out_lacks.empty()) {
    EXPECT_EQ(out.find(c.out_lacks), std::string::npos) << out;
  }
  for (const std::string& f : c.present) EXPECT_TRUE(any_named(work, f)) << f << " missing";
  for (const std::string& f : c.absent) EXPECT_FALSE(any_named(work, f)) << f << " left";
  for (const File& f : c.same) EXPECT_EQ(read_file((work / f.name).string()), f.text) << f.name;
  for (const File& f : c.contain) {
    const std::string text = read_file((work / f.name).string());
    EXPECT_NE(text.find(f.text), std::string::npos) << f.name << ":\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Program, Faults, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ------------------------------------------- runs with the test's settings

// The thread counts the runs below take: one, and several where there are.
std::vector<int> thread_counts() {
  std::vector<int> t = {1};
  if (workers::cpus() >= 2) t.push_back(std::min(4, workers::cpus()));
  return t;
}

// The program's routines run in a child process of the test on `threads`
// threads, after `settings`, in `work` with the distorted cubes of `c`.
Launch in_child(const Case& c, const TempDir& root, const fs::path& work, int threads,
                const std::function<void()>& settings) {
  Launch l(c.args, work.string());
  l.out = root.path("stdout");
  l.err = root.path("stderr");
  l.file_limit = c.file_limit;
  l.main = [args = c.args, threads, settings] {
    workers::limit(threads);
    settings();
    return run_program(args);
  };
  workers::shutdown();  // no pool threads in the child
  return l;
}

// A write past a file-size limit while memory runs out with the disk:
// the reports are cut back and the line made all the same, and the exit
// path writes nothing of them again, so that every report holds whole
// records and ends at the same structure, and the line names the error.
TEST(FailedWrites, MemoryRunsOutWithTheDisk) {
  for (int threads : thread_counts()) {
    for (rlim_t limit : {rlim_t(30000), rlim_t(250000)}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(limit) + " bytes");
      Case c{"", {}, {"x"}};
      c.structures = 100;
      c.file_limit = limit;
      c.clean = Clean::Commits;
      c.reports = {"x.out", "x.tab"};
      TempDir root;
      const fs::path work = root.dir / "w";
      fs::create_directory(work);
      lay_out(work, inputs(c, c.structures), false);
      Started p(in_child(c, root, work, threads, [] { allocations::fail_after_file_size_error(); }));
      ASSERT_TRUE(p.wait(120)) << "the run did not end";
      EXPECT_EQ(p.exit_status(), 2) << "signal " << p.signal_taken();
      EXPECT_EQ(read_file(root.path("stderr")), "korva: run-time error: write error (unit 60, file x.out)\n");
      expect_reports(c, work);
    }
  }
}

// An early write (the records of the structures taken before their commit
// outgrow the early-write limit) that fails while the main thread reads
// ahead, before a read that would wait (the input a pipe whose writer
// stays open): the run ends at once, at that write, and no record is taken
// twice: the reports end at the same structure, on whole records. With
// two structures and several threads, both are taken before the read that
// waits, and the early write of the second fails.
TEST(FailedWrites, EarlyWriteWhileReadingAheadFromAPipe) {
  for (int threads : thread_counts()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Case c{"", {}, {"x"}};
    c.structures = 2;
    c.clean = Clean::Commits;
    c.reports = {"x.out", "x.tab"};
    // The limit falls in the records of the second structure.
    const CleanRun clean(c, c.structures);
    const std::string out = clean.read("x.out");
    const std::size_t second = out.find("\nStructure ", out.find("\nStructure ") + 1);
    ASSERT_NE(second, std::string::npos);
    c.file_limit = second + 3000;
    TempDir root;
    const fs::path work = root.dir / "w";
    fs::create_directory(work);
    ASSERT_EQ(::mkfifo((work / "x.dat").c_str(), 0644), 0);
    Started p(in_child(c, root, work, threads, [] { early_write_limit(4096); }));
    const int w = ::open((work / "x.dat").c_str(), O_WRONLY);  // waits for the program to open it
    ASSERT_GE(w, 0);
    const std::string dat = distorted_cubes(c.structures);
    EXPECT_EQ(::write(w, dat.data(), dat.size()), ssize_t(dat.size()));
    EXPECT_TRUE(p.wait(60)) << "no end while the writer stays open";
    ::close(w);
    ASSERT_TRUE(p.wait(60));
    EXPECT_EQ(p.exit_status(), 2) << "signal " << p.signal_taken();
    EXPECT_EQ(read_file(root.path("stderr")), "korva: run-time error: write error (unit 60, file x.out)\n");
    expect_same_structure(c, work);
    compare_reports(c, work, clean);
  }
}

}  // namespace
}  // namespace korva
