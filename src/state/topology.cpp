#include "state/topology.h"

#include <string>

#include "state/cominfo.h"

namespace korva {

namespace {

// Decimal digits of n (1..60): the tens digit only when n >= 10.
std::string digits(int n) {
  static const char dig[] = "0123456789";
  std::string s;
  if (n >= 10) s += dig[n / 10];
  s += dig[n % 10];
  return s;
}

}  // namespace

void get_topology() {
  Cominfo& c = cominfo;
  c.tpl = (c.mt == 1 ? "ML" : "L") + digits(c.nl);
  for (int i = 1; i <= c.nl; ++i) {
    c.ep[i] = (c.ilbl ? "L" : "rL") + digits(i);
    if (!c.ilbl) {
      // The label with its leading "r" replaced by "e".
      c.eq[i] = c.ep[i];
      c.eq[i][0] = 'e';
    }
  }
  c.ep[c.nl + 1] = c.ilbl ? "M" : "rM";
  if (!c.ilbl) c.eq[c.nl + 1] = "eM";
  for (int i = 1; i <= c.m; ++i) c.ef[i] = c.ep[i];
}

}  // namespace korva
