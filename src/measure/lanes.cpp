// Placeholder until the vector kernels land: every kernel takes the scalar routine.
#include "measure/lanes.h"

#include "measure/measure.h"

namespace korva::lanes {

bool supported(Kernel k) { return k == SCALAR; }

Kernel best() { return SCALAR; }

void suml_batch(Kernel, const Batch& b, int n, double* out) {
  for (int k = 0; k < n; ++k) {
    const double H[3][3] = {{b.h[0][k], b.h[1][k], b.h[2][k]},
                            {b.h[3][k], b.h[4][k], b.h[5][k]},
                            {b.h[6][k], b.h[7][k], b.h[8][k]}};
    out[k] = suml(H);
  }
}

}  // namespace korva::lanes
