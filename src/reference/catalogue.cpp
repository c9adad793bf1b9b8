// Catalogue selection: the shape K for nl vertices sets the texts of the slot
// and its coordinate source.
#include "reference/catalogue.h"

#include "state/cominfo.h"

namespace korva::reflib {

Work work;

// The defaults make a builder run unless the selected source clears GEN, and set every MLG count
// to 1, so each layer vertex is written once until a shape's gone list zeroes it.
void reset_work() {
  Work& w = work;
  w.GEN = true;
  w.JOH = false;
  w.TRUNC = 0;
  w.CODE = 0;
  for (int l = 0; l < 3; ++l) {
    w.NLS[l] = 0;
    w.IR1[l] = 0;
    w.CFT[l] = false;
    for (int j = 0; j <= MAXV; ++j) w.MLG[l][j] = 1;
  }
  for (int& v : w.IJH) v = 0;
  for (double& v : w.PM) v = 0;
}

// Scans the whole catalogue. nl_held turns true on any shape with this nl, and when several shapes
// match both nl and k the last one is returned.
const Shape* find_shape(int nl, int k, bool& nl_held) {
  nl_held = false;
  const Shape* hit = nullptr;
  for (const Shape& s : catalogue) {
    if (s.nl != nl) continue;
    nl_held = true;
    if (s.k == k) hit = &s;
  }
  return hit;
}

const Shape* select_shape(int k) {
  Cominfo& c = cominfo;
  Work& w = work;
  bool nl_held;
  const Shape* s = find_shape(c.nl, k, nl_held);
  // No shape has this vertex count, so both flags are cleared. A count that is held with an
  // unknown K clears only found_ideal.
  if (!nl_held) {
    c.found_ideal = false;
    c.nl_found = false;
    return nullptr;
  }
  if (!s) {
    c.found_ideal = false;
    return nullptr;
  }
  c.iup[c.idw] = s->code;
  c.sim[c.idw] = s->sim;
  c.dcr[c.idw] = s->desc;
  switch (s->src) {
    case Src::layers:
      for (int l = 0; l < 3; ++l) w.NLS[l] = s->par[l];
      w.IR1[0] = s->par[3];
      w.IR1[1] = s->par[4];
      w.CFT[0] = w.CFT[2] = s->caps;
      // g[0] is the layer l, stored at index l + 1. Every entry whose j is 0 is skipped.
      for (const auto& g : s->gone)
        if (g[1] != 0) w.MLG[g[0] + 1][g[1]] = 0;
      w.TRUNC = s->trunc;
      break;
    case Src::ringcap:
      w.JOH = true;
      for (int i = 1; i <= 5; ++i) w.IJH[i] = s->par[i - 1];
      break;
    // The inline rows are written here, and GEN false keeps fill_slot from running a builder over
    // them.
    case Src::inline_:
      w.GEN = false;
      fill_inline(s->par[0]);
      break;
    // Only the table number is recorded here; fill_slot copies the table afterwards.
    case Src::table:
      w.GEN = false;
      w.CODE = s->par[0];
      break;
  }
  return s;
}

}  // namespace korva::reflib
