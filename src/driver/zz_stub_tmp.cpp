/*
 * Empty placeholder bodies that return nothing or zero.
 */
#include "measure/measure.h"
#include "state/cominfo.h"
namespace korva {
void anl_geometry(int) {}
double csm(int) { return 0; }
void equivper() {}
}
