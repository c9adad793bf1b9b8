// Preparation of one reference slot: texts and coordinates from the catalogue
// or from the custom reference file, the listing line, the geometry check,
// the normalisation and the symmetry permutations.
#include <string>

#include "measure/measure.h"
#include "reference/catalogue.h"
#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"

namespace korva {

namespace reflib {

// GEN false keeps any builder from overwriting the rows read here. Three text records come first,
// then nl + mt coordinate rows. When mt is 0, the centre row nl + 1 is set to the origin.
void read_custom() {
  Cominfo& c = cominfo;
  const int w = c.idw;
  work.GEN = false;
  nextline(U_REF);
  rdrec(U_REF, {c.iup[w]});
  nextline(U_REF);
  rdrec(U_REF, {c.dcr[w]});
  nextline(U_REF);
  rdrec(U_REF, {c.sim[w]});
  for (int j = 1; j <= c.nl + c.mt; ++j) {
    nextline(U_REF);
    rd(U_REF, {c.p0[w][j][1], c.p0[w][j][2], c.p0[w][j][3]});
  }
  if (c.mt == 0)
    for (int k = 1; k <= 3; ++k) c.p0[w][c.nl + 1][k] = 0;
}

const Shape* fill_slot(int K) {
  Cominfo& c = cominfo;
  const int w = c.idw;
  c.iup[w].clear();
  c.sim[w].clear();
  c.dcr[w].clear();
  // Every row is preset to BIG so valid_slot can tell rows that were written from rows that were
  // not.
  for (int j = 1; j <= MAXP; ++j)
    for (int k = 1; k <= 3; ++k) c.p0[w][j][k] = BIG;
  reset_work();
  // Set true before the selection, which clears it for a shape that is not held.
  c.found_ideal = true;

  const Shape* s = nullptr;
  if (K != 0) {
    s = select_shape(K);
    // select_shape only records the table number, so the stored rows are filled here.
    if (work.CODE != 0) fill_stored(work.CODE);
  } else {
    read_custom();
  }

  if (work.GEN && c.found_ideal) {
    int n = work.JOH ? ringcap_builder() : layer_builder();
    if (!work.JOH && work.TRUNC != 0) n = truncation_builder(n);
    // The centre row takes PM, which each builder leaves at zero.
    for (int k = 1; k <= 3; ++k) c.p0[w][c.nl + 1][k] = work.PM[k];
  }

  // Test-mode rescaling: printouts of these shapes come out with the nearest
  // vertices at distance 1 from the centre.
  if (s && c.itst && s->ts.op != ' ') {
    for (int j = 1; j <= c.nl + 1; ++j)
      for (int k = 1; k <= 3; ++k) {
        double& v = c.p0[w][j][k];
        v = s->ts.op == '/' ? v / s->ts.f : v * s->ts.f;
      }
  }
  return s;
}

// The line is 75 blanks with the code at column 0, K in four columns from 13, the symbol from 18
// and at most 50 description characters from 24. It replaces dcr.
void listing_line(int K) {
  Cominfo& c = cominfo;
  const int w = c.idw;
  const std::string NTW = fmt_i(K, 4);
  std::string line(75, ' ');
  line.replace(0, 12, c.iup[w].view());
  line.replace(13, 4, NTW);
  line.replace(18, 5, c.sim[w].view());
  line.replace(24, 50, c.dcr[w].view().substr(0, 50));
  c.dcr[w] = line;
}

// Rows 1..nl + 1 must be below BIG / 2, and a NaN also fails this. The symbol must not be blank,
// and every row past nl + 1 must still hold BIG.
bool valid_slot() {
  const Cominfo& c = cominfo;
  const double half = BIG * 0.5;
  const double(*p)[4] = c.p0[c.idw];
  for (int j = 1; j <= c.nl + 1; ++j)
    for (int k = 1; k <= 3; ++k)
      if (!(p[j][k] < half)) return false;
  if (c.sim[c.idw].blank()) return false;
  for (int j = c.nl + 2; j <= MAXP; ++j)
    for (int k = 1; k <= 3; ++k)
      if (!(p[j][k] > half)) return false;
  return true;
}

}  // namespace reflib

void ideal_str(int ish) {
  Cominfo& c = cominfo;
  int K;
  if (ish != 0) {
    K = ish;
    c.nl_found = true;
  } else {
    K = c.idl[c.idw];
  }

  reflib::fill_slot(K);
  reflib::listing_line(K);

  // A missing shape stops the run only when the number came from idl. A direct catalogue number
  // returns with found_ideal false.
  if (!c.found_ideal) {
    if (ish == 0) stop("* ERROR * Inexistent reference structure");
    return;
  }
  if (!reflib::valid_slot()) stop("* ERROR * Wrong geometry description");
  anl_geometry(0);
  // Permutations are built for up to 12 vertices. Beyond that, test mode only writes a notice, and
  // otherwise FIXPERM is required.
  if (c.nl <= 12) {
    if (ish == 0 && !c.ifixp) equivper();
  } else if (c.itst) {
    wr(U_RESULTS, R"(/, 2X, "This reference structure cannot be used without FIXPERM option")");
  } else if (ish == 0 && !c.ifixp) {
    stop("* ERROR * FIXPERM option is needed for this number of vertices");
  }
}

}  // namespace korva
