// Symmetry permutations of a reference zudod: the matching search of the
// reference against itself, keeping every matching that an orthogonal
// transformation realises.
#include "measure/measure.h"
#include "measure/search.h"
#include "state/textio.h"

namespace korva {

void equivper() {
  using namespace match;
  Cominfo& c = cominfo;
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) c.pw[i][a] = c.p0[c.idw][i][a];
  {
    BoundTable t;
    cross_terms(c.pw);
    fill_bounds(t, c.pw, false);
    search(t, FIND_SYMMETRIES);
  }
  if (c.iwap >= 2) {
    double perms = 1;
    for (int i = 2; i <= c.mef; ++i) perms *= i;
    wr(U_RESULTS, R"(/, 2X, "Non-equivalent permutations", F19.0, /)", {perms / c.npe[c.idw]});
  }
}

}  // namespace korva
