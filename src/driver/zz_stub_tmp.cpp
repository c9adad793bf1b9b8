#include "measure/measure.h"
#include "reference/reference.h"
#include "state/cominfo.h"
namespace korva {
void ideal_str(int) { cominfo.nl_found = false; cominfo.found_ideal = false; }
void anl_geometry(int) {}
double csm(int) { return 0; }
void equivper() {}
}
