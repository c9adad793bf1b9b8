#include "driver/driver.h"

#include <new>
#include <string>

#include "driver/path.h"
#include "driver/reports.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/interrupts.h"
#include "state/textio.h"
#include "state/topology.h"
#include "state/workers.h"

namespace korva {

namespace {

// Position of the central atom among the atom lines of a structure block
// (0: no central atom), from the topology line.
int ic = 0;

void arrivederci() { wr(U_STDOUT, R"(/, "Arrivederci.", /)"); }

// The word in `opt` asking for the catalogue listing ("+N", where allowed)
// or for the help ("-h") ends the run here.
void listing_or_help(bool listing) {
  Cominfo& c = cominfo;
  if (listing && c.opt[0] == '+') {
    options();
    arrivederci();
    finish();
  }
  if (c.opt.view().substr(0, 3) == "-h ") {
    Vals v;
    for (int k = 1; k <= 18; ++k) v << c.help[k].trim();
    wr(U_STDOUT, "100(A, /)", v);
    arrivederci();
    finish();
  }
}

// `input` = `opt` less a final ".dat"; opens <input>.dat on unit 50.
bool open_input() {
  Cominfo& c = cominfo;
  c.input = c.opt.view();
  drop_extension(c.input, ".dat");
  std::string name = c.input.str() + ".dat";
  if (!open_old(U_INPUT, name)) return false;
  c.iflnm = false;
  c.ilect = U_INPUT;
  wr(U_STDOUT, R"("Reading data from file ", A)", {name});
  return true;
}

}  // namespace

void set_defaults() {
  Cominfo& c = cominfo;
  c.titol.clear();
  c.output.clear();
  c.inpide.clear();
  c.inpkvr.clear();
  c.ikvr = 0;
  c.ilbl = c.itab = true;
  c.ifixp = c.itst = c.islct = c.ixyz = c.iout = c.ipath = c.istop = false;
  c.iflt = c.ifltg = c.ifltc = c.ifltd = false;
  c.iwap = c.iwaq = -1;
  c.nstop = 2147483647;
  c.devia = c.cogen = -1.0;
  c.maxcsm = c.maxgco = BIG;
  c.mincsm = c.mindev = c.mingco = -BIG;
  c.maxdev = c.thrdev = c.thrdev0 = 10.000005;
}

namespace {

void header_loop() {
  Cominfo& c = cominfo;
  for (;;) {
    if (c.iflnm)
      wr_na(U_STDOUT, R"(/, "Input file name ? ")");
    else
      nextline(c.ilect);
    rd(c.ilect, {c.opt});
    listing_or_help(c.iflnm);
    if (!c.iflnm && c.opt[0] == '%' && c.opt.len() >= 2) {
      options();
      continue;
    }
    if (!c.iflnm && c.opt[0] == '$' && c.titol.blank()) {
      backspace(c.ilect);
      rdrec(c.ilect, {c.titol});
      continue;
    }
    if (c.iflnm) {
      if (!open_input()) wr(U_STDOUT, "A", {"File not found"});
      continue;
    }
    backspace(c.ilect);
    return;
  }
}

void open_report(int unit, const std::string& name, std::string_view notice, bool results) {
  open_new(unit, name);
  wr(U_STDOUT, "A, A", {notice, name});
  banner_block(unit);
  if (!cominfo.titol.blank()) title_record(unit, results);
}

void open_outputs() {
  Cominfo& c = cominfo;
  if (c.inpkvr.blank()) c.inpkvr = c.input.view();
  if (c.output.blank()) c.output = c.input.view();
  if (c.inpide.blank()) c.inpide = c.input.view();
  const std::string out = c.output.str();
  const std::string sel = out + "_" + file_stem(c.aslct.trim());
  if (c.ipath && !c.itst) {
    open_new(U_PATHTAB, out + ".csv");
    open_new(U_PATHCRV, out + ".pth");
  }
  if (c.itab) {
    if (c.islct)
      open_report(U_TABLE, sel + ".tab", "Table for selected structure in ", false);
    else
      open_report(U_TABLE, out + ".tab", "CShM table in ", false);
  }
  if (c.iflt) open_report(U_FILTER, out + ".flt", "Filtered CShM table in ", false);
  if (c.iout) {
    if (c.itst)
      open_report(U_RESULTS, out + ".tst", "Output test results in ", true);
    else if (c.islct)
      open_report(U_RESULTS, sel + ".out", "Output selected structure results in ", true);
    else
      open_report(U_RESULTS, out + ".out", "Output calculation results in ", true);
  }
}

// Topology line, reference line, reference file and fixed permutation.
void problem_definition() {
  Cominfo& c = cominfo;
  nextline(c.ilect);
  rd(c.ilect, {c.nl, ic});
  c.mt = ic != 0 ? 1 : 0;
  // The range comes first: nl + mt of a huge nl would overflow.
  if (c.nl < 2 || c.nl > 60) stop("ERROR * Wrong number of ligands");
  c.m = c.nl + c.mt;
  c.mnf = c.nl;
  c.mef = c.mnf > 1 ? c.mnf : 1;
  if (ic < 0 || ic > c.m) stop("ERROR * Invalid metal position");
  get_topology();

  nextline(c.ilect);
  Text<80> line;
  rdrec(c.ilect, {line});
  c.nid = 0;
  for (int k = 0; k < line.len(); ++k) {
    if (line[k] != ' ' && (k == 0 || line[k - 1] == ' ')) {
      ++c.nid;
      if (c.nid >= 16) stop("* ERROR * Too many reference structures");
    }
  }
  if (c.ipath && c.nid != 2) stop("* ERROR * PATH option use two reference structures");
  backspace(c.ilect);
  Refs r;
  for (int k = 1; k <= c.nid; ++k) r << c.idl[k];
  rd(c.ilect, r);

  bool custom = false, negative = false;
  for (int k = 1; k <= c.nid; ++k) {
    custom = custom || c.idl[k] == 0;
    negative = negative || c.idl[k] < 0;
  }
  if (custom) {
    const std::string ref = c.inpide.str() + ".ref", ide = c.inpide.str() + ".ide";
    if (open_old(U_REF, ref)) {
      wr(U_STDOUT, R"("Reading reference structures from file ", A)", {ref});
    } else if (open_old(U_REF, ide)) {
      wr(U_STDOUT, R"("Reading reference structures from file ", A)", {ide});
      wr(U_STDOUT, "A", {"* WARNING * .ref extension is preferred to former one .ide"});
    } else {
      stop("* ERROR * Custom reference structure file not found");
    }
  }
  if (negative) stop("* ERROR * Invalid reference structure code");
  if (c.ipath && c.idl[1] == c.idl[2] && c.idl[1] != 0)
    stop("* ERROR * PATH option use two different reference structures");

  if (c.ifixp && c.nfixp == 0) {
    for (int k = 1; k <= c.nl; ++k) c.fixp[k] = k;
    if (c.mt == 1) c.fixp[c.m] = 0;
  } else if (c.ifixp && c.nfixp == 1) {
    nextline(c.ilect);
    Refs p;
    for (int k = 1; k <= c.nl; ++k) p << c.fixp[k];
    rd(c.ilect, p);
    if (c.mt == 1) c.fixp[c.m] = 0;
  }
}

// Reference slots and the header records of the report files.
void prepare_references() {
  Cominfo& c = cominfo;
  if (c.iout) ideal_structures_line();
  for (c.idw = 1; c.idw <= c.nid; ++c.idw) {
    ideal_str(0);
    if (c.itab) wr(U_TABLE, "A", {c.dcr[c.idw]});
    if (c.iflt) wr(U_FILTER, "A", {c.dcr[c.idw]});
  }
  if (c.ipath) path_headers();
  if (c.iflt) filter_header();
  if (c.ifixp) permutation_header();
  table_header_line();
  if (c.iout) {
    Records r;
    separator_line(r);
    take_records(U_RESULTS, r);
  }
  commit_all();
}

void end_of_run() {
  commit_all();  // the reports as one step
  const int closing[] = {U_INPUT, U_REF, U_RESULTS, U_TABLE, U_FILTER, U_PATHTAB, U_PATHCRV};
  for (int u : closing) close_unit(u);
  commit_all();  // a file that cannot be written is reported instead of a goodbye
  arrivederci();
  finish();
}

void run(int argc, char** argv) {
  Cominfo& c = cominfo;
  c.iflnm = true;
  c.ilect = U_STDIN;
  c.opt = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  wr(U_STDOUT, "/, A, /, A, /, A, /", {c.welco[1], c.welco[2], c.welco[3]});
  if (!c.opt.blank()) {
    listing_or_help(true);
    if (!open_input()) stop_stdout("* ERROR * " + c.input.str() + ".dat file not found");
  }
  set_defaults();
  header_loop();
  // Path points carry no permutation index, so they cannot be read under %fixperm -1.
  if (c.ipath && c.ifixp && c.nfixp == -1)
    stop("* ERROR * PATH option cannot be used with FIXPERM -1");
  open_outputs();
  problem_definition();
  prepare_references();
  if (c.ipath) path_setup(ic);
  if (!c.itst) main_loop(ic);
  end_of_run();
}

}  // namespace

namespace {

// The run-time failure of whatever else ended the run; its line needs
// memory, and is the line of memory that ran out when there is none.
Exit unexpected(const char* what) noexcept {
  try {
    return Exit{2, failure_line(what)};
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// A worker thread's work storage, reserved before it takes a task; a
// thread that cannot have it leaves the work to the others.
bool reserve_search_storage() {
  Stop failed;
  return failed.capture([] { match::workspace(); });
}

}  // namespace

int csm_korva(int argc, char** argv) {
  Exit end;
  try {
    open_standard_descriptors();
    interrupts::install();
    workers::prepare_threads(&reserve_search_storage);
    run(argc, argv);
  } catch (Exit& e) {
    end = std::move(e);
  } catch (const std::bad_alloc&) {
    end = out_of_memory();
  } catch (const std::exception& e) {
    end = unexpected(e.what());
  } catch (...) {
    // Whatever else ends the run still ends it here, files closed.
    end = unexpected("unexpected failure");
  }
  show(end);
  workers::shutdown();
  Exit lost = close_all();
  if (lost.status != 0) {
    // Written records were lost: do not end as a success, and say so
    // unless a run-time failure was said already (one failure, one line).
    if (end.status != 2) show(lost);
    end.status = 2;
  }
  path_cleanup();
  return end.status;
}

}  // namespace korva
