// Temporary link stand-ins for the measure engine routines used by the
// reference library.
#include <cmath>

#include "measure/measure.h"
#include "state/cominfo.h"

namespace korva {

void anl_geometry(int iflag) {
  Cominfo& c = cominfo;
  if (iflag != 0 || c.m == 0) return;
  double(*p)[4] = c.p0[c.idw];
  double cm[4] = {};
  for (int i = 1; i <= c.m; ++i)
    for (int k = 1; k <= 3; ++k) cm[k] += p[i][k] / c.m;
  double s = 0;
  for (int i = 1; i <= c.m; ++i)
    for (int k = 1; k <= 3; ++k) {
      p[i][k] -= cm[k];
      s += p[i][k] * p[i][k];
    }
  double f = std::sqrt(c.m / s);
  for (int i = 1; i <= c.m; ++i)
    for (int k = 1; k <= 3; ++k) p[i][k] *= f;
}

void equivper() {
  Cominfo& c = cominfo;
  c.npe[c.idw] = 1;
  for (int j = 1; j <= c.mef; ++j) c.pmt[c.idw][1][j] = j;
}

}  // namespace korva
