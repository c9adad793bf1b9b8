#include "driver/driver.h"

#include "state/failure.h"
#include "state/textio.h"

namespace korva {

int csm_korva(int argc, char** argv) {
  (void)argc;
  (void)argv;
  int status = 0;
  try {
    finish();
  } catch (const Exit& e) {
    status = e.status;
  }
  close_all();
  return status;
}

void options() {}
void listing(int) {}

}  // namespace korva
